"""The child of a fork() in a process that has run the engine: none of its parent's threads exists there."""

import ast
import os
import subprocess
import sys
import textwrap

import pytest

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


def run_forking_script(script):
    """Runs `script` in a fresh interpreter that finds the engine helpers; it must exit with 0."""
    out = subprocess.run(
        [sys.executable, "-c", script, os.path.dirname(__file__)], capture_output=True, text=True, timeout=120
    )
    assert out.returncode == 0, out.stderr
    return out


@pytest.mark.forks_with_threads
def test_a_forked_child_runs_on_threads_of_its_own_and_exits_without_waiting_for_the_parents():
    out = run_forking_script(FORK_A_BUSY_PROCESS)
    lines = dict(line.split(" ", 1) for line in out.stdout.splitlines())
    assert lines["child"] == "['a', 'b'] ['a', 'b']"
    assert lines["status"] == "0", out.stderr
    # The parent's run in flight is no call of the child's: its exit does not wait for it.
    assert float(lines["reaped"]) - float(lines["exiting"]) < 5



# The test module links the engine a second time; the engine's fork hooks are
# still registered once per process, so a fork never takes their lock twice.
def test_a_process_that_loaded_the_test_module_as_well_forks():
    script = textwrap.dedent("""
        import os
        import tovaline, _tovaline_testing
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
    """)
    out = run_forking_script(script)
    assert out.stdout == "0\n"


# Three threads keep running a graph that saves checkpoints while the main
# thread forks: a child often starts with a lock of the store (or of the engine)
# held by a thread that stayed in the parent. Each child makes one run; it must
# finish, or refuse with the error that says why, and never wait for good.
FORK_WHILE_RUNS_SAVE = textwrap.dedent(
    """
    import itertools, os, signal, sys, threading, time, warnings
    sys.path.insert(0, sys.argv[1])
    import tovaline as tv
    from engine_helpers import chain, compile_graph

    warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads
    engine = compile_graph(chain("a", "b"), tv.InMemoryCheckpointStore())
    forked = threading.Event()

    def keep_running(runner):
        for step in itertools.count():
            if forked.is_set():
                return
            engine.run(tv.RunConfig(thread_id=f"{runner}-{step % 8}"))

    runners = [threading.Thread(target=keep_running, args=(runner,)) for runner in range(3)]
    for runner in runners:
        runner.start()
    children = []
    for _ in range(100):  # one child in five or so starts with a lock held
        time.sleep(0.002)
        pid = os.fork()
        if pid == 0:
            try:
                engine.run(tv.RunConfig(thread_id="child"))
                os._exit(0)
            except RuntimeError as error:
                os._exit(3 if "made by the parent of this forked process" in str(error) else 4)
        children.append(pid)
    forked.set()
    for runner in runners:
        runner.join()

    def reap(pid, deadline):
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.01)
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        return "hung"

    deadline = time.monotonic() + 20  # a child needs milliseconds: one still waiting then waits for good
    print(sorted({str(reap(pid, deadline)) for pid in children}))
    """
)


@pytest.mark.forks_with_threads
def test_a_child_forked_while_runs_hold_engine_locks_runs_or_refuses_and_never_hangs():
    out = run_forking_script(FORK_WHILE_RUNS_SAVE)
    # 0: the run finished; 3: the store or engine refused, naming itself.
    assert set(ast.literal_eval(out.stdout)) <= {"0", "3"}, out.stdout


# Children forked many times while the parent's threads run graphs with a node
# cache, hooks and in-memory stores, stream and await runs, save to SQLite,
# compile programs and call an MCP server: each child, under its own alarm,
# finds each of these working or refusing as docs/asyncio.md says, never hangs
# or crashes, and exits normally; the parent's own are still served afterwards.
@pytest.mark.forks_with_threads
@pytest.mark.timeout(600)
def test_children_forked_while_everything_is_in_use_work_or_refuse_and_end_normally():
    script = os.path.join(os.path.dirname(__file__), "fork_everything.py")
    out = subprocess.run([sys.executable, "-X", "faulthandler", script, "40"], capture_output=True, text=True,
                         timeout=540)
    assert out.stdout.splitlines()[-1:] == ["ok"], out.stdout[-5000:] + out.stderr[-5000:]
    assert out.returncode == 0, out.stderr[-5000:]
