"""Cost of an awaitable run against a synchronous one, for a chain of 3 Python nodes, and of a
streaming one whose events go to a callback on the loop."""

import asyncio
import time

from bench_graph import Trivial  # the one-write node the engine-overhead figures use

import tovaline as tv

RUNS = 2_000
ROUNDS = 5


def _engine():
    tv.NodeFactory.register_type("bench_async_trivial", lambda name, config, ctx: Trivial(name))
    nodes = ("a", "b", "c")
    return tv.GraphEngine.compile(
        {
            "channels": {"out": {}},
            "nodes": {n: {"type": "bench_async_trivial"} for n in nodes},
            "edges": [{"from": x, "to": y} for x, y in zip(("__start__",) + nodes, nodes + ("__end__",))],
        },
        tv.NodeContext(),
    )


def _per_run_us(fn):
    best = float("inf")
    for _ in range(ROUNDS):
        started = time.perf_counter()
        fn()
        best = min(best, (time.perf_counter() - started) / RUNS * 1e6)
    return best


def run():
    engine = _engine()
    config = tv.RunConfig()

    def sync_runs():
        for _ in range(RUNS):
            engine.run(config)

    def awaited_one_by_one():
        async def go():
            for _ in range(RUNS):
                await engine.run_async(config)

        asyncio.run(go())

    def gathered():
        async def go():
            await asyncio.gather(*(engine.run_async(tv.RunConfig(thread_id=str(i))) for i in range(RUNS)))

        asyncio.run(go())

    def gathered_streams():
        def on_event(event):
            pass

        async def go():
            await asyncio.gather(
                *(
                    engine.run_stream_async(tv.RunConfig(thread_id=str(i), stream_mode=tv.StreamMode.EVENTS), on_event)
                    for i in range(RUNS)
                )
            )

        asyncio.run(go())

    sync_us = _per_run_us(sync_runs)
    awaited_us = _per_run_us(awaited_one_by_one)
    gathered_us = _per_run_us(gathered)
    return [
        ("run, chain of 3 Python nodes", sync_us, "us/run"),
        ("run_async awaited one by one, same chain", awaited_us, "us/run"),
        ("run_async overhead over run", awaited_us - sync_us, "us/run"),
        (f"run_async x{RUNS} under asyncio.gather, same chain", gathered_us, "us/run"),
        # The target for awaitable runs: at most 1.3 times the synchronous run.
        (f"run_async x{RUNS} under asyncio.gather / run", gathered_us / sync_us, "ratio"),
        (f"run_stream_async x{RUNS} under asyncio.gather, same chain, 6 events a run", _per_run_us(gathered_streams),
         "us/run"),
    ]


if __name__ == "__main__":
    for workload, figure, unit in run():
        print(f"{workload:<75} {figure:10.3f} {unit}")
