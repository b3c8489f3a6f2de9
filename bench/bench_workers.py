"""Fan-out speed-up from the engine's worker pool, on nodes that release the interpreter lock."""

import hashlib
import time

import tovaline as tv

WIDTH = 8                      # tasks per fan-out step
PAYLOAD = b"x" * (4 << 20)     # hashing 4 MiB releases the interpreter lock while it runs
ROUNDS = 15


class Fan:
    def __init__(self, name):
        self.name = name

    def run(self, input):
        return [tv.Send("hash", {"i": i}) for i in range(WIDTH)]

    def get_name(self):
        return self.name


class Hash:
    def __init__(self, name):
        self.name = name

    def run(self, input):
        return tv.ChannelWrite("digests", [hashlib.sha256(PAYLOAD).hexdigest()])

    def get_name(self):
        return self.name


def _engine(workers):
    tv.NodeFactory.register_type("bench_workers_fan", lambda name, config, ctx: Fan(name))
    tv.NodeFactory.register_type("bench_workers_hash", lambda name, config, ctx: Hash(name))
    engine = tv.GraphEngine.compile(
        {
            "channels": {"digests": {"reducer": "append", "default": []}},
            "nodes": {"fan": {"type": "bench_workers_fan"}, "hash": {"type": "bench_workers_hash"}},
            "edges": [{"from": "__start__", "to": "fan"}],
        },
        tv.NodeContext(),
    )
    engine.set_worker_count(workers)
    return engine


def _best_run_ms(engine):
    best = float("inf")
    for _ in range(ROUNDS):
        start = time.perf_counter()
        engine.run(tv.RunConfig())
        best = min(best, time.perf_counter() - start)
    return best * 1000


def run():
    rows = []
    serial = None
    for workers in (1, 2, 4):
        ms = _best_run_ms(_engine(workers))
        serial = serial or ms
        rows.append((f"fan-out of {WIDTH} hashing nodes, {workers} worker(s): per run", ms, "ms"))
        rows.append((f"fan-out of {WIDTH} hashing nodes, {workers} worker(s): speed-up", serial / ms, "x"))
    return rows
