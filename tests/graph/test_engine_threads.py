"""The engine's own threads as Python sees them: each keeps one Python thread
state for its life, helper threads run a step's tasks (nested runs included),
and a process that used them exits cleanly."""

import asyncio
import subprocess
import sys
import textwrap
import threading

import tovaline as tv
from engine_helpers import compile_graph, node_type


def test_an_engine_thread_keeps_its_python_thread_state_between_calls():
    # threading.local lives in the thread state: it survives from one node call
    # to the next on the same engine thread only if the state does.
    per_thread = threading.local()
    seen = []

    def count(name, input):
        per_thread.calls = getattr(per_thread, "calls", 0) + 1
        seen.append((threading.get_ident(), per_thread.calls))

    # Two nodes in a row: both calls of a run happen on the thread that runs it.
    counting = node_type(count)
    engine = compile_graph({"nodes": {"a": {"type": counting}, "b": {"type": counting}},
                            "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "b"}]})

    async def many():
        for _ in range(5):
            await engine.run_async(tv.RunConfig())

    asyncio.run(many())
    assert threading.get_ident() not in {ident for ident, _ in seen}  # ran on engine threads
    assert max(calls for _, calls in seen) > 1


def fan_out_of_subgraphs(width):
    def fan(name, input):
        return [tv.Send("sub", {"x": x}) for x in range(width)]

    def square(name, input):
        return [tv.ChannelWrite("sq", input.state.get("x") ** 2)]

    def collect(name, input):
        return [tv.ChannelWrite("out", [input.state.get("sq")])]

    # A subgraph hands back the channels its run changed, overwriting the
    # parent's: each task of the fan-out squares in a nested run of two steps.
    inner = {"channels": {"x": {}, "sq": {}, "out": {"reducer": "append", "default": []}},
             "nodes": {"sq": {"type": node_type(square)}, "collect": {"type": node_type(collect)}},
             "edges": [{"from": "__start__", "to": "sq"}, {"from": "sq", "to": "collect"}]}
    return compile_graph({
        "channels": {"x": {}, "sq": {}, "out": {"reducer": "append", "default": []}},
        "nodes": {"fan": {"type": node_type(fan)}, "sub": {"type": "subgraph", "config": {"graph": inner}}},
        "edges": [{"from": "__start__", "to": "fan"}],
    })


def test_nested_runs_inside_tasks_on_helper_threads_give_the_serial_result():
    engine = fan_out_of_subgraphs(12)
    serial = engine.run(tv.RunConfig()).output["out"]
    engine.set_worker_count(4)
    for _ in range(20):
        assert engine.run(tv.RunConfig()).output["out"] == serial
    assert serial == [121]  # writes apply in task order: the last task's nested run wins


def test_a_process_that_used_engine_threads_exits_cleanly():
    script = textwrap.dedent("""
        import asyncio, hashlib, threading
        import tovaline as tv

        class Hash:
            def __init__(self, name): self.name = name
            def run(self, input): return tv.ChannelWrite("out", [hashlib.sha256(b"x" * 65536).hexdigest()[:4]])
            def get_name(self): return self.name

        class Fan:
            def __init__(self, name): self.name = name
            def run(self, input): return [tv.Send("h", {}) for _ in range(16)]
            def get_name(self): return self.name

        tv.NodeFactory.register_type("exit_hash", lambda n, c, x: Hash(n))
        tv.NodeFactory.register_type("exit_fan", lambda n, c, x: Fan(n))
        engine = tv.GraphEngine.compile({
            "channels": {"out": {"reducer": "append", "default": []}},
            "nodes": {"fan": {"type": "exit_fan"}, "h": {"type": "exit_hash"}},
            "edges": [{"from": "__start__", "to": "fan"}]}, tv.NodeContext())
        engine.set_worker_count(8)
        for _ in range(50):
            assert len(engine.run(tv.RunConfig()).output["out"]) == 16
        async def gathered():
            await asyncio.gather(*(engine.run_async(tv.RunConfig()) for _ in range(50)))
        asyncio.run(gathered())
        engine.set_worker_count(2)   # resizing with helper threads alive
        del engine
        print("done")
    """)
    finished = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert finished.returncode == 0, finished.stderr
    assert finished.stdout.strip() == "done"


def test_a_node_that_runs_its_engine_again_without_end_is_stopped_not_crashed():
    # Every level puts engine frames on the thread's stack besides Python's:
    # without a bound of its own the process died of a stack overflow long
    # before the interpreter's recursion limit.
    script = textwrap.dedent("""
        import asyncio
        import tovaline as tv

        depth = {"now": 0, "deepest": 0}

        class Again(tv.GraphNode):
            def run(self, input):
                depth["now"] += 1
                depth["deepest"] = max(depth["deepest"], depth["now"])
                try:
                    engine.run(tv.RunConfig())
                finally:
                    depth["now"] -= 1
                return []

        tv.NodeFactory.register_type("again", lambda n, c, x: Again())
        engine = tv.GraphEngine.compile({"nodes": {"n": {"type": "again"}},
                                         "edges": [{"from": "__start__", "to": "n"}]}, tv.NodeContext())
        async def awaited():
            return await engine.run_async(tv.RunConfig())

        for start in (lambda: engine.run(tv.RunConfig()), lambda: asyncio.run(awaited())):
            try:
                start()
            except RecursionError as error:
                print(depth["deepest"], "nested more than 64 deep" in str(error))
    """)
    finished = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert finished.returncode == 0, finished.stderr[-2000:]
    # The awaitable run's own node runs on an engine thread, outside the count
    # of the calls nested on it.
    assert finished.stdout.split() == ["64", "True", "65", "True"]


def test_many_short_multi_worker_steps_never_outlive_what_they_borrow():
    # A helper asked to look at a step may wake after the run's thread took
    # every task and returned: it must not touch what that thread's frame
    # owned. Thousands of short fan-out steps per process, in several
    # processes at once, made one of them crash within a second.
    script = textwrap.dedent("""
        import sys
        import tovaline as tv

        class Log(tv.GraphNode):
            def __init__(self, name):
                super().__init__()
                self.name = name
            def run(self, input): return [tv.ChannelWrite("log", [self.name])]
            def get_name(self): return self.name

        tv.NodeFactory.register_type("borrow_log", lambda n, c, x: Log(n))
        engine = tv.GraphEngine.compile({
            "channels": {"log": {"reducer": "append", "default": []}},
            "nodes": {n: {"type": "borrow_log"} for n in "abc"},
            "edges": [{"from": "__start__", "to": n} for n in "abc"]}, tv.NodeContext())
        engine.set_worker_count(int(sys.argv[1]))
        for _ in range(20000):
            assert sorted(engine.run(tv.RunConfig()).output["log"]) == ["a", "b", "c"]
        print("done")
    """)
    children = [subprocess.Popen([sys.executable, "-c", script, str(workers)], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True) for workers in [2, 8] * 6]
    outcomes = [(child.communicate(timeout=240), child.returncode) for child in children]
    failed = [(status, err[-1500:]) for (out, err), status in outcomes if status != 0 or out.strip() != "done"]
    assert not failed
