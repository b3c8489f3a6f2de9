"""Engine threads that ran Python code, and a fork() of their process.

Python code that asks threading for the current thread on an engine thread
(asyncio.run, logging) gives that thread a Thread object of threading's. A
child of fork() must not wait on threading's registry lock for the parent's
engine threads, whatever other thread of the parent held that lock at the fork
(one starting a Thread or a Timer holds it for a moment)."""

import sys
import textwrap

import process_groups
import pytest

CHILD_SECONDS = 10

FORK_WHILE_THE_LOCK_IS_HELD = textwrap.dedent("""
    import asyncio, os, threading, time, warnings
    import tovaline as tv

    warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads
    ran_on = set()

    class AsksForItsThread:
        def __init__(self, name):
            self.name = name

        def run(self, input):
            ran_on.add(threading.current_thread())
            return []

        def get_name(self):
            return self.name

    tv.NodeFactory.register_type("asks", lambda name, config, ctx: AsksForItsThread(name))
    names = [f"n{i}" for i in range(4)]
    engine = tv.GraphEngine.compile({"nodes": {name: {"type": "asks"} for name in names},
                                     "edges": [{"from": "__start__", "to": name} for name in names]},
                                    tv.NodeContext())
    engine.set_worker_count(4)

    async def awaited_runs():  # on the engine's threads
        await asyncio.gather(*(engine.run_async(tv.RunConfig()) for _ in range(8)))

    asyncio.run(awaited_runs())
    engine_threads = ran_on - {threading.main_thread()}
    assert engine_threads, "no node ran on an engine thread"
    assert engine_threads <= set(threading.enumerate()), "an engine thread's Thread object left the registry"

    holding, release = threading.Event(), threading.Event()

    def hold_the_registry_lock():
        with threading._active_limbo_lock:
            holding.set()
            release.wait()

    holder = threading.Thread(target=hold_the_registry_lock)
    holder.start()
    holding.wait()
    pid = os.fork()
    if pid == 0:
        os._exit(0 if threading.enumerate() == [threading.current_thread()] else 3)
    release.set()
    holder.join()
    deadline = time.monotonic() + CHILD_SECONDS
    while not (ended := os.waitpid(pid, os.WNOHANG))[0]:
        if time.monotonic() > deadline:
            print("the child hung", flush=True)
            os.kill(pid, 9)
            os._exit(1)
        time.sleep(0.01)
    print(f"the child ended with {os.waitstatus_to_exitcode(ended[1])}", flush=True)
""").replace("CHILD_SECONDS", str(CHILD_SECONDS))


@pytest.mark.forks_with_threads
@pytest.mark.timeout(120)
def test_a_forked_child_ends_while_another_thread_held_threadings_lock():
    done = process_groups.run([sys.executable, "-c", FORK_WHILE_THE_LOCK_IS_HELD], timeout=CHILD_SECONDS + 60)
    assert done.stdout.splitlines() == ["the child ended with 0"], done.stderr[-3000:]
    assert done.returncode == 0, done.stderr[-3000:]
