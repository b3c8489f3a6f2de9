"""Stops a careless caller can push to their limits: cancelling a chain of runs
as long as the caller made it, runs nested deeper than the thread's stack
holds. Each case runs in its own interpreter with its own time bound: on
failure these are crashes, not exceptions."""

import subprocess
import sys
import textwrap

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

def one_node_engine(fn):
    tv.NodeFactory.register_type("body", lambda name, config, ctx: FnNode(fn))
    return tv.GraphEngine.compile(
        {"channels": {}, "nodes": {"a": {"type": "body"}}, "edges": [{"from": "__start__", "to": "a"}]},
        tv.NodeContext())
"""


def child_lines(body, timeout=120):
    """What a child running PRELUDE + `body` printed; it must exit cleanly."""
    done = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(body)], capture_output=True, text=True,
                          timeout=timeout)
    assert done.returncode == 0, f"exit status {done.returncode}: {done.stderr[-2000:]}"
    return done.stdout.splitlines()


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
    """)
    assert lines == ["200000 True"]


@pytest.mark.parametrize("stack_kib", [256, 512])
def test_runs_nested_past_the_stack_a_thread_has_left_are_refused(stack_kib):
    # 64 levels fit in 1 MiB; on a smaller stack the stack left, not the count, must end them.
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
