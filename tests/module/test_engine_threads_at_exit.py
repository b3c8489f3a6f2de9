"""Engine threads at interpreter exit. The exit's handler waits for the runs in
flight, so no engine thread should be left running Python code while the
interpreter finalises; one that still ends then (past the exit's grace) must
end quietly. Each case is an interpreter of its own: on failure these are
crashes or waits that outlast the exit, not exceptions."""

import sys
import textwrap

import process_groups
import pytest


def run_child(source, timeout=120):
    return process_groups.run([sys.executable, "-c", process_groups.HEARS_CTRL_C + textwrap.dedent(source)],
                              timeout=timeout)


NODES_AWAIT_RUNS_AT_EXIT = """
import asyncio, atexit, random, threading, time
waits = {"started": 0, "ended": 0}
# Registered before the package is imported, so run after the engine's exit
# handler (atexit runs them in reverse): it sees the waits that exit left.
atexit.register(lambda: print("waits", waits["started"] - waits["ended"], "unended"))
import tovaline as tv

class FnNode:
    def __init__(self, name, fn):
        self.name, self.fn = name, fn
    def run(self, input):
        return self.fn(input)
    def get_name(self):
        return self.name

def one_node_engine(type_name, fn):
    tv.NodeFactory.register_type(type_name, lambda name, config, ctx: FnNode(name, fn))
    return tv.GraphEngine.compile({"channels": {"x": {}}, "nodes": {"a": {"type": type_name}},
                                   "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "__end__"}]},
                                  tv.NodeContext())

inner = one_node_engine("inner", lambda input: [])
counted = threading.Lock()

def await_an_inner_run(input):  # on a run thread of the outer, awaited run
    async def inner_run():
        await inner.run_async(tv.RunConfig())
    with counted:
        waits["started"] += 1
    try:
        asyncio.run(inner_run())
    except RuntimeError:
        pass  # stopped by the exit
    finally:
        with counted:
            waits["ended"] += 1
    return []

outer = one_node_engine("outer", await_an_inner_run)

async def await_outer_runs():
    while True:
        try:
            await asyncio.gather(*(outer.run_async(tv.RunConfig()) for _ in range(8)))
        except RuntimeError:
            pass  # runs fail once the interpreter exits under them

for _ in range(4):
    threading.Thread(target=asyncio.run, args=(await_outer_runs(),), daemon=True).start()
time.sleep(0.05 + random.random() / 5)  # the exit lands anywhere in the nodes' waits
"""


@pytest.mark.timeout(300)
def test_a_node_awaiting_a_run_when_the_interpreter_exits_stops_waiting_before_the_exit_goes_on():
    # The pool of awaitable runs, stopping, dropped the inner runs still queued
    # without a word: their nodes waited for good, the exit waited its whole
    # grace for them and left their threads running into finalisation (where
    # one ended the process). Every exit here met such a dropped run.
    outcomes = [run_child(NODES_AWAIT_RUNS_AT_EXIT) for _ in range(4)]
    assert [(out.returncode, out.stderr[-2000:], out.stdout) for out in outcomes] == [(0, "", "waits 0 unended\n")] * 4


@pytest.mark.timeout(120)
def test_a_thread_whose_state_is_kept_ends_quietly_as_the_interpreter_finalises():
    # Its last release of its Python state waits for the lock, which the last
    # exit handler keeps until the interpreter finalises; the interpreter then
    # ends the thread by an unwind, which went through the release's destructor
    # and ended the process ("terminate called without an active exception").
    out = run_child("""
        import atexit, operator, types
        last_exit_handler = types.SimpleNamespace()
        # The last exit handler (registered first), native all the way: Python
        # code run after it would hand the thread the lock before the interpreter
        # finalises.
        atexit.register(operator.methodcaller("end"), last_exit_handler)
        import _tovaline_testing
        last_exit_handler.end = _tovaline_testing.end_thread_with_kept_state_holding_the_lock
        _tovaline_testing.start_thread_with_kept_state()
        print("exiting")
        """)
    assert (out.returncode, out.stderr[-2000:], out.stdout) == (0, "", "exiting\n")
