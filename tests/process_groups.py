"""Child processes of a test, each the leader of a process group of its own.

Whatever ends the test (the child's end, its timeout, a failure, pytest-timeout
or Ctrl-C), the whole group is killed with SIGKILL: the child and everything it
started (servers, forked children) never outlive the test. A group of its own
also keeps a terminal's Ctrl-C for the test: the test then kills the group.
"""

import contextlib
import os
import signal
import subprocess
import sys


@contextlib.contextmanager
def started(argv, **options):
    """The child started from `argv` (Popen `options`); its group is killed on leaving."""
    child = subprocess.Popen(argv, process_group=0, **options)
    try:
        yield child
    finally:
        kill_group(child)
        for pipe in (child.stdin, child.stdout, child.stderr):
            if pipe is not None:
                pipe.close()


def kill_group(child):
    """Kills every process of `child`'s group and reaps the child; what it
    wrote to its pipes can still be read (communicate())."""
    # Process ids are handed out in turn: the group's id (the child's) names no
    # other process this soon after the child ended.
    with contextlib.suppress(ProcessLookupError):
        os.killpg(child.pid, signal.SIGKILL)
    child.wait()


def run(argv, timeout, **options):
    """Runs `argv` to its end, its output captured as text, as subprocess.run
    does; on `timeout` its group is killed and TimeoutExpired raised."""
    with started(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **options) as child:
        out, err = child.communicate(timeout=timeout)
    return subprocess.CompletedProcess(argv, child.returncode, out, err)


# First in a Python child's source: it hears Ctrl-C whatever its parent ignores
# (a suite started in the background, under nohup or by some CI runners, hands
# its children an ignored SIGINT, and Python then installs no handler of its own).
HEARS_CTRL_C = "import signal\nsignal.signal(signal.SIGINT, signal.default_int_handler)\n"


def run_python(source, timeout):
    """Runs the Python `source` as run() does, hearing Ctrl-C."""
    return run([sys.executable, "-c", HEARS_CTRL_C + source], timeout)
