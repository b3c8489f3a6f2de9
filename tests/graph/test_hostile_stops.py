"""Stops a careless caller can push to their limits: cancelling a chain of runs
as long as the caller made it, runs, definitions and values nested deeper than
the thread's stack holds. Each case runs in its own interpreter with its own
time bound: on failure these are crashes, not exceptions."""

import os
import textwrap

import process_groups
import pytest

PRELUDE = """
import threading
import tovaline as tv

class FnNode:
    def __init__(self, fn):
        self.fn = fn
    def run(self, input):
        return self.fn(input)
    def get_name(self):
        return "node"

def on_thread_with_stack(stack_kib, work):
    result = []
    threading.stack_size(stack_kib * 1024)
    thread = threading.Thread(target=lambda: result.append(work()))
    thread.start()
    thread.join()
    return result[0]

def one_node_engine(fn):
    tv.NodeFactory.register_type("body", lambda name, config, ctx: FnNode(fn))
    return tv.GraphEngine.compile(
        {"channels": {}, "nodes": {"a": {"type": "body"}}, "edges": [{"from": "__start__", "to": "a"}]},
        tv.NodeContext())
"""


def child_lines(body, timeout=120):
    """What a child running PRELUDE + `body` printed; it must exit cleanly."""
    done = process_groups.run_python(PRELUDE + textwrap.dedent(body), timeout=timeout)
    assert done.returncode == 0, f"exit status {done.returncode}: {done.stderr[-2000:]}"
    return done.stdout.splitlines()


# 200,000 runs: seconds in a plain build, minutes under a sanitizer on a busy machine.
@pytest.mark.timeout(660)
def test_cancelling_the_first_of_a_long_chain_of_run_tokens_reaches_the_last():
    # Each run's caller token is the token the previous run's node saw.
    lines = child_lines("""
        seen = []
        engine = one_node_engine(lambda input: seen.append(input.ctx.cancel_token))
        first = caller = tv.CancelToken()
        for _ in range(200_000):
            config = tv.RunConfig(thread_id="t")
            config.cancel_token = caller
            engine.run(config)
            caller = seen[-1]
        first.cancel()
        print(len(seen), all(token.is_cancelled() for token in seen))
    """, timeout=600)
    assert lines == ["200000 True"]


@pytest.mark.skipif(os.environ.get("TOVALINE_SANITIZER") == "thread",
                    reason="ThreadSanitizer's frames are so wide that no level fits in 384 KiB")
@pytest.mark.parametrize("stack_kib", [256, 384])
def test_runs_nested_past_the_stack_a_thread_has_left_are_refused(stack_kib):
    # 64 levels fit in 1 MiB, and nearly in 512 KiB; on a smaller stack the stack left, not the count, must end them.
    lines = child_lines(f"""
        deepest = []
        def nest(input):
            depth = input.state.get("depth") or 0
            deepest.append(depth)
            engine.run(tv.RunConfig(thread_id="t", input={{"depth": depth + 1}}))
        tv.NodeFactory.register_type("nest", lambda name, config, ctx: FnNode(nest))
        engine = tv.GraphEngine.compile(
            {{"channels": {{"depth": {{}}}}, "nodes": {{"a": {{"type": "nest"}}}},
             "edges": [{{"from": "__start__", "to": "a"}}]}}, tv.NodeContext())
        def outermost():
            try:
                engine.run(tv.RunConfig(thread_id="t"))
            except RecursionError as error:
                print(error)
        threading.stack_size({stack_kib} * 1024)
        thread = threading.Thread(target=outermost)
        thread.start()
        thread.join()
        print(max(deepest) < 63)
    """)
    assert lines == ["engine calls nested more than 64 deep on one thread (a node that runs an engine again and again?)",
                     "True"]


NESTED_SUBGRAPHS = """
import asyncio

# The innermost node runs the whole chain again this many times, one inside the other.
runs_again = {"left": 0}
def leaf(input):
    if runs_again["left"] > 0:
        runs_again["left"] -= 1
        engine.run(tv.RunConfig(thread_id="t"))
    return [tv.ChannelWrite("x", 1)]
tv.NodeFactory.register_type("leaf", lambda name, config, ctx: FnNode(leaf))

def nested_subgraphs(depth, retries):
    graph = {"channels": {"x": {}}, "nodes": {"a": {"type": "leaf"}}, "edges": [{"from": "__start__", "to": "a"}]}
    for _ in range(depth):
        graph = {"channels": {"x": {}}, "nodes": {"s": {"type": "subgraph", "config": {"graph": graph}}},
                 "edges": [{"from": "__start__", "to": "s"}],
                 "retry_policy": {"max_retries": retries, "initial_delay_ms": 0}}
    return tv.GraphEngine.compile(graph, tv.NodeContext())

def outcome(run):
    try:
        return run().output["x"]
    except RecursionError as error:
        return f"RecursionError: {error}"

def here():
    return outcome(lambda: engine.run(tv.RunConfig(thread_id="t")))

def on_thread(stack_kib):
    return on_thread_with_stack(stack_kib, here)

def compiled(depth):
    try:
        nested_subgraphs(depth, 0)
        return "compiled"
    except RecursionError as error:
        return f"RecursionError: {error}"

def on_fiber():
    async def awaited():
        return await engine.run_async(tv.RunConfig(thread_id="t"))
    return outcome(lambda: asyncio.run(awaited()))
"""

# The sanitizers widen every frame, and the engine keeps four times the stack
# margin under them: the stack sizes and depths below are figures of a plain build.
plain_frames = pytest.mark.skipif(bool(os.environ.get("TOVALINE_SANITIZER")),
                                  reason="stack figures of a plain build; the sanitizers widen every frame")


SUBGRAPHS_TOO_DEEP = ("RecursionError: subgraph 's': runs nested too deep for the stack left (less than 64 KiB; "
                      "subgraphs inside subgraphs, or nodes running engines, too many levels deep?)")


@pytest.mark.parametrize("depth, runs_again, retries, where", [
    (240, 0, 0, "on_thread(896)"),
    (120, 0, 0, "on_thread(512)"),
    # Each level's node is tried again: a refusal retried at every level would take 3^120 tries.
    (120, 0, 2, "on_thread(512)"),
    # An awaitable run's fiber has 8 MiB: twenty runs of 200 levels, one inside the other, pass it
    # (ten did only as long as a level took nearly 5 KiB).
    (200, 20, 0, "on_fiber()"),
], ids=["896KiB-thread", "512KiB-thread", "512KiB-thread-retried", "fiber-runs-again"])
@plain_frames
def test_subgraphs_nested_past_the_stack_left_are_refused(depth, runs_again, retries, where):
    # A subgraph's run is entered from the engine, not from Python: nothing but
    # the stack left can stop it, whatever size that stack is.
    lines = child_lines(NESTED_SUBGRAPHS + textwrap.dedent(f"""
        engine = nested_subgraphs({depth}, {retries})
        runs_again["left"] = {runs_again}
        print({where})
    """))
    assert lines == [SUBGRAPHS_TOO_DEEP]


@plain_frames
@pytest.mark.parametrize("where", ["here()", "on_fiber()"])
def test_subgraphs_nested_as_deep_as_real_graphs_go_still_run(where):
    lines = child_lines(NESTED_SUBGRAPHS + textwrap.dedent(f"""
        engine = nested_subgraphs(30, 0)
        print({where})
    """))
    assert lines == ["1"]


@plain_frames
@pytest.mark.parametrize("depth, stack_kib", [(240, 512), (120, 256)])
def test_definitions_nested_past_the_stack_left_are_refused_at_compile(depth, stack_kib):
    # Each subgraph's factory compiles the definition inside it, on the caller's
    # stack; the definition itself is well within the value bound.
    lines = child_lines(NESTED_SUBGRAPHS + f"print(on_thread_with_stack({stack_kib}, lambda: compiled({depth})))\n")
    assert len(lines) == 1
    # The path to the refused definition, as every error of a nested definition names it.
    assert lines[0].startswith("RecursionError: subgraph node 's': subgraph node 's': ")
    assert lines[0].endswith("subgraph node 's': graph definition: subgraphs nested too deep to compile with the "
                             "stack left (less than 64 KiB left)")


@plain_frames
def test_definitions_nested_as_deep_as_real_graphs_go_still_compile_on_a_small_thread():
    lines = child_lines(NESTED_SUBGRAPHS + "print(on_thread_with_stack(1024, lambda: compiled(60)))\n")
    assert lines == ["compiled"]


DEEP_VALUES = """
def nested(container, depth):
    value = 0
    for _ in range(depth):
        value = [value] if container == "list" else {"k": value}
    return value

def depth_of(value):
    levels = 0
    while isinstance(value, (list, dict)):
        value = value[0] if isinstance(value, list) else value["k"]
        levels += 1
    return levels

def outcome(work):
    try:
        return depth_of(work())
    except RecursionError as error:
        return f"RecursionError: {error}"
"""


@plain_frames
@pytest.mark.parametrize("container", ["list", "dict"])
@pytest.mark.parametrize("direction, stack_kib", [("to JSON", 256), ("from JSON", 128)])
def test_values_nested_past_the_stack_left_are_refused_both_ways(container, direction, stack_kib):
    # 999 levels are within the value bound; on a small thread the stack runs out first.
    lines = child_lines(DEEP_VALUES + textwrap.dedent(f"""
        value = nested("{container}", 999)
        if "{direction}" == "to JSON":
            work = lambda: tv.ChannelWrite("x", value).value
        else:
            write = tv.ChannelWrite("x", value)  # converted here, on the main thread's stack
            work = lambda: write.value
        print(on_thread_with_stack({stack_kib}, lambda: outcome(work)))
        print(outcome(work))
    """))
    converting = f"converting a {container} to JSON" if direction == "to JSON" else f"converting JSON to a {container}"
    assert lines == [f"RecursionError: value nested too deep for the stack left while {converting} "
                     "(less than 32 KiB left)",
                     "999"]


@plain_frames
def test_values_nested_as_deep_as_real_values_go_still_convert_on_a_small_thread():
    lines = child_lines(DEEP_VALUES + textwrap.dedent("""
        tv.NodeFactory.register_type("copy", lambda name, config, ctx: FnNode(
            lambda input: [tv.ChannelWrite("y", input.state.get("x"))]))
        engine = tv.GraphEngine.compile(
            {"channels": {"x": {}, "y": {}}, "nodes": {"a": {"type": "copy"}},
             "edges": [{"from": "__start__", "to": "a"}]}, tv.NodeContext())
        def run():
            return engine.run(tv.RunConfig(thread_id="t", input={"x": nested("dict", 30)})).output["y"]
        print(on_thread_with_stack(256, lambda: outcome(run)))
    """))
    assert lines == ["30"]


@pytest.mark.parametrize("workers, started", [(1, [0]), (4, [0, 1, 2, 3])])
def test_ctrl_c_in_a_node_stops_the_run_at_once(workers, started):
    # Four Sends of nodes that would run for ten seconds unless their run stops.
    # Ctrl-C comes once `started` have begun: the task on the main thread hears
    # it; no other task may start after it, and those running see their run stop.
    lines = child_lines(f"""
        import os, signal, time
        started, saw_stop, interrupted = [], [], []
        all_started = threading.Event()
        def fan(input):
            return [tv.Send("work", {{"i": i}}) for i in range(4)]
        def work(input):
            i = input.state.get("i")
            started.append(i)
            if len(started) == {len(started)}:
                all_started.set()
            try:
                for _ in range(1000):
                    if input.ctx.cancel_token.is_cancelled():
                        saw_stop.append(i)
                        return []
                    time.sleep(0.01)
            except KeyboardInterrupt:
                interrupted.append(i)
                raise
            return []
        tv.NodeFactory.register_type("fan", lambda name, config, ctx: FnNode(fan))
        tv.NodeFactory.register_type("work", lambda name, config, ctx: FnNode(work))
        engine = tv.GraphEngine.compile(
            {{"channels": {{"i": {{}}}}, "nodes": {{"fan": {{"type": "fan"}}, "work": {{"type": "work"}}}},
             "edges": [{{"from": "__start__", "to": "fan"}}]}}, tv.NodeContext())
        engine.set_worker_count({workers})
        def press_ctrl_c():
            all_started.wait(60)
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=press_ctrl_c, daemon=True).start()
        try:
            engine.run(tv.RunConfig(thread_id="t"))
        except KeyboardInterrupt:
            print("KeyboardInterrupt")
        # The caller does not wait for the tasks on helper threads: they see
        # their run's stop in the background.
        deadline = time.monotonic() + 10
        while len(saw_stop) < len(started) - 1 and time.monotonic() < deadline:
            time.sleep(0.01)
        print(sorted(started), interrupted, sorted(saw_stop))
    """)
    assert lines == ["KeyboardInterrupt", f"{started} [0] {started[1:]}"]
