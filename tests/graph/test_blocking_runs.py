"""Awaitable runs whose Python code blocks hold up only themselves: a run that
becomes ready while the thread it ran on is blocked in another run's code is
resumed by a free thread, blocked threads make room for more, and runs whose
nodes wait for other awaitable runs all finish."""

import asyncio
import os
import pathlib
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import tovaline as tv
from waiting_model_server import blocking_agent

RUNS = 40
BLOCK_SECONDS = 0.5


class Overlap:
    """Counts the blocks in progress at once; `most` is the largest count seen."""

    def __init__(self):
        self._lock = threading.Lock()
        self._now = 0
        self.most = 0

    def block(self):
        with self._lock:
            self._now += 1
            self.most = max(self.most, self._now)
        time.sleep(BLOCK_SECONDS)  # a blocking client's call
        with self._lock:
            self._now -= 1


@pytest.mark.parametrize("where", ["node", "tool"], ids=["python-node", "python-tool"])
@pytest.mark.asyncio
async def test_runs_that_block_after_a_model_call_block_side_by_side(waiting_model_server, where):
    # Every run starts, and waits for its model, on one or two threads; the
    # replies come together, and each run then blocks its thread. They overlap
    # only if the runs that are ready leave the blocked threads to others.
    server = waiting_model_server(delay=0.2)
    overlap = Overlap()
    engine = blocking_agent(server.base_url, overlap.block, where)
    results = await asyncio.gather(*(
        engine.run_async(tv.RunConfig(thread_id=f"t{index}", input={"messages": [{"role": "user", "content": "go"}]}))
        for index in range(RUNS)))
    assert all(result.output["messages"][-1]["content"] == "pong" for result in results)
    assert overlap.most >= 16


NESTED_RUNS = textwrap.dedent(
    """
    import asyncio

    import tovaline as tv
    from engine_helpers import chain, compile_graph, node_type, unique

    inner = compile_graph(chain("leaf"))

    async def inner_run():
        return await inner.run_async(tv.RunConfig(thread_id=unique("inner")))

    def waits_for_inner(name, input):
        result = asyncio.run(inner_run())
        return tv.ChannelWrite("log", result.output["log"][0])

    outer = compile_graph(chain("outer", node=node_type(waits_for_inner)))

    async def main():
        results = await asyncio.gather(*(outer.run_async(tv.RunConfig(thread_id=f"o{index}"))
                                         for index in range({runs})))
        assert all(result.output["log"] == ["leaf"] for result in results), results
        fresh = await inner.run_async(tv.RunConfig(thread_id="fresh"))
        assert fresh.output["log"] == ["leaf"]
        print("finished", len(results), flush=True)

    asyncio.run(main())
    """
)


def test_runs_whose_nodes_wait_for_other_runs_all_finish_and_later_runs_too():
    # More outer runs than the threads that run for any reason: each holds a
    # thread while its inner run waits for one. In a child: a wedged pool never
    # finishes, and its exit would hang too.
    here = pathlib.Path(__file__).parent
    child = subprocess.run(
        [sys.executable, "-c", NESTED_RUNS.replace("{runs}", str(RUNS))],
        cwd=here, capture_output=True, text=True, timeout=90,
        env={**os.environ, "PYTHONPATH": f"{here}{os.pathsep}{os.environ.get('PYTHONPATH', '')}"},
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == f"finished {RUNS}"


EXIT_WHILE_A_NODE_BLOCKS = textwrap.dedent(
    """
    import asyncio
    import threading
    import time

    import tovaline as tv
    from engine_helpers import chain, compile_graph, node_type

    started = threading.Event()

    def blocks(name, input):
        started.set()
        time.sleep(120)  # a client that never answers
        return tv.ChannelWrite("log", name)

    engine = compile_graph(chain("stuck", node=node_type(blocks)))

    async def main():
        engine.run_async(tv.RunConfig())
        await asyncio.get_running_loop().run_in_executor(None, started.wait, 30)
        print("leaving", flush=True)

    asyncio.run(main())
    """
)


def test_exit_does_not_wait_for_a_thread_blocked_in_a_node_past_the_grace():
    # The run thread is blocked for far longer than the pool's grace at exit
    # (and than the child's time limit): the exit waits for the grace, then
    # leaves the thread to itself.
    here = pathlib.Path(__file__).parent
    child = subprocess.run(
        [sys.executable, "-c", EXIT_WHILE_A_NODE_BLOCKS], cwd=here, capture_output=True, text=True, timeout=90,
        env={**os.environ, "PYTHONPATH": f"{here}{os.pathsep}{os.environ.get('PYTHONPATH', '')}"},
    )
    assert child.stdout == "leaving\n", child.stderr
    assert child.returncode == 0, child.stderr
