"""The child of a fork() in a process that has run the engine: none of its parent's threads exists there."""

import os
import subprocess
import sys
import textwrap

# The child prints its results and the time it starts to exit; the parent the
# time it has reaped the child, then the child's exit status.
FORK_A_BUSY_PROCESS = textwrap.dedent(
    """
    import asyncio, os, sys, threading, time, warnings
    sys.path.insert(0, sys.argv[1])
    import tovaline as tv
    from engine_helpers import chain, compile_graph, node_type

    warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads
    engine = compile_graph(chain("a", "b"))

    async def run_async(thread_id):
        return (await engine.run_async(tv.RunConfig(thread_id=thread_id))).output["log"]

    asyncio.run(run_async("parent"))  # the pool of awaitable runs has started a thread

    # Another thread is inside a run when the process forks.
    entered, release = threading.Event(), threading.Event()
    def hold(name, input):
        entered.set()
        release.wait(60)
        return tv.ChannelWrite("log", name)
    holding = compile_graph(chain("h", node=node_type(hold)))
    held = threading.Thread(target=holding.run, args=(tv.RunConfig(thread_id="held"),))
    held.start()
    entered.wait(30)

    pid = os.fork()
    if pid == 0:
        print("child", asyncio.run(run_async("child")), engine.run(tv.RunConfig()).output["log"], flush=True)
        print("exiting", time.monotonic(), flush=True)
        sys.exit(0)  # the exit handlers run
    _, status = os.waitpid(pid, 0)
    print("reaped", time.monotonic())
    release.set()
    held.join()
    print("status", os.waitstatus_to_exitcode(status))
    """
)


def test_a_forked_child_runs_on_threads_of_its_own_and_exits_without_waiting_for_the_parents():
    out = subprocess.run(
        [sys.executable, "-c", FORK_A_BUSY_PROCESS, os.path.dirname(__file__)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert out.returncode == 0, out.stderr
    lines = dict(line.split(" ", 1) for line in out.stdout.splitlines())
    assert lines["child"] == "['a', 'b'] ['a', 'b']"
    assert lines["status"] == "0", out.stderr
    # The parent's run in flight is no call of the child's: its exit does not wait for it.
    assert float(lines["reaped"]) - float(lines["exiting"]) < 5
