"""Many concurrent runs for a while, in child processes, each ending in its own way.

Short here; `make stress` runs the same workload for minutes
(TOVALINE_STRESS_SECONDS, TOVALINE_STRESS_CHILDREN)."""

import contextlib
import os
import signal
import pathlib
import subprocess
import sys
import time

import pytest
from process_groups import kill_group, started

WORKLOAD = pathlib.Path(__file__).with_name("workload.py")
SECONDS = float(os.environ.get("TOVALINE_STRESS_SECONDS", "1.5"))
CHILDREN = int(os.environ.get("TOVALINE_STRESS_CHILDREN", "4"))
BASE_SEED = int(os.environ.get("TOVALINE_STRESS_SEED", "1"))
# For all the children together; the test's own timeout is later, so that a
# child that hangs is reported with what it wrote.
CHILDREN_SECONDS = 240 + SECONDS * 4


@pytest.mark.timeout(CHILDREN_SECONDS + 60)
@pytest.mark.parametrize("ending", ["join", "exit", pytest.param("fork", marks=pytest.mark.forks_with_threads),
                                    pytest.param("fork-everything", marks=pytest.mark.forks_with_threads)])
def test_a_mixed_workload_holds_and_the_process_ends_cleanly(ending):
    seeds = [BASE_SEED * 1000 + i for i in range(CHILDREN)]
    failures = []
    with contextlib.ExitStack() as children:
        deadline = time.monotonic() + CHILDREN_SECONDS
        started_children = [children.enter_context(started(
            [sys.executable, str(WORKLOAD), str(seed), str(SECONDS), ending],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)) for seed in seeds]
        for seed, child in zip(seeds, started_children):
            try:
                out, err = child.communicate(timeout=max(deadline - time.monotonic(), 0))
            except subprocess.TimeoutExpired:
                kill_group(child)
                out, err = child.communicate(timeout=30)
                failures.append(f"seed {seed} {ending}: still running after {CHILDREN_SECONDS:.0f} s\n"
                                f"{out[-2000:]}\n{err[-3000:]}")
                continue
            if child.returncode != 0 or out.strip() != "ok":
                failures.append(f"seed {seed} {ending}: status {child.returncode}\n{out[-2000:]}\n{err[-3000:]}")
    assert not failures, "\n\n".join(failures)


# Runs pytest on argv[1:] hearing Ctrl-C, whatever its parent ignores.
INTERRUPTIBLE_PYTEST = """
import signal, sys
signal.signal(signal.SIGINT, signal.default_int_handler)
import pytest
sys.exit(pytest.main(sys.argv[1:]))
"""


def workloads_of(seed):
    """The process ids of running workloads whose seeds derive from `seed`."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        with contextlib.suppress(OSError):
            argv = (entry / "cmdline").read_bytes().split(b"\0")
            if str(WORKLOAD).encode() in argv and argv[argv.index(str(WORKLOAD).encode()) + 1].startswith(
                    str(seed).encode()):
                found.append(int(entry.name))
    return found


@pytest.mark.timeout(120)
def test_no_workload_outlives_the_stress_test_that_is_interrupted():
    seed = 900_000 + os.getpid()  # names this test's workloads among every other process
    env = dict(os.environ, TOVALINE_STRESS_SECONDS="600", TOVALINE_STRESS_CHILDREN="2",
               TOVALINE_STRESS_SEED=str(seed))
    test = f"{__file__}::test_a_mixed_workload_holds_and_the_process_ends_cleanly[join]"
    with started([sys.executable, "-c", INTERRUPTIBLE_PYTEST, "-q", "-p", "no:cacheprovider", test], env=env,
                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True) as run:
        deadline = time.monotonic() + 60
        while len(workloads_of(seed)) < 2 and time.monotonic() < deadline:
            time.sleep(0.1)
        assert len(workloads_of(seed)) == 2, "the workloads did not start"
        os.kill(run.pid, signal.SIGINT)
        output, _ = run.communicate(timeout=60)
        left = workloads_of(seed)
    for pid in left:
        os.kill(pid, signal.SIGKILL)
    assert not left, output[-2000:]
