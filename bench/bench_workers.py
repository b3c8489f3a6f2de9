"""Workers: the speed-up on nodes that release the interpreter lock (hashing,
sleeping) and the cost on small Python nodes, which hold it."""

import hashlib
import time

import tovaline as tv
from bench_graph import Trivial

WIDTH = 8                      # tasks per fan-out step
PAYLOAD = b"x" * (4 << 20)     # hashing 4 MiB releases the interpreter lock while it runs
ROUNDS = 15
RATIO_ROUNDS = 7               # rounds of the 8-worker/1-worker comparison on small Python nodes


class Fan:
    def __init__(self, name):
        self.name = name

    def run(self, input):
        return [tv.Send("hash", {"i": i}) for i in range(WIDTH)]

    def get_name(self):
        return self.name


class Sleep:
    def __init__(self, name):
        self.name = name

    def run(self, input):
        time.sleep(0.01)
        return tv.ChannelWrite("digests", ["z"])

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


def _sleepers(workers):
    tv.NodeFactory.register_type("bench_workers_sleep", lambda name, config, ctx: Sleep(name))
    names = [f"s{i}" for i in range(WIDTH)]
    engine = tv.GraphEngine.compile(
        {
            "channels": {"digests": {"reducer": "append", "default": []}},
            "nodes": {n: {"type": "bench_workers_sleep"} for n in names},
            "edges": [{"from": "__start__", "to": n} for n in names],
        },
        tv.NodeContext(),
    )
    engine.set_worker_count(workers)
    return engine


def _small_fan_out(workers):
    tv.NodeFactory.register_type("bench_workers_trivial", lambda name, config, ctx: Trivial(name))
    branches = [f"w{i}" for i in range(5)]
    nodes = {n: {"type": "bench_workers_trivial"} for n in branches + ["join"]}
    engine = tv.GraphEngine.compile(
        {
            "channels": {"out": {}},
            "nodes": nodes,
            "edges": [{"from": "__start__", "to": n} for n in branches] + [{"from": branches, "to": "join"}],
        },
        tv.NodeContext(),
    )
    engine.set_worker_count(workers)
    return engine


def _best_run_ms(engine, rounds=ROUNDS, runs=1):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(runs):
            engine.run(tv.RunConfig())
        best = min(best, (time.perf_counter() - start) / runs)
    return best * 1000


def _small_nodes_rounds():
    """Per-run time of the small Python fan-out with 1 and 8 workers, round by
    round: each round times both engines in turn (best of 3 blocks each, so one
    preemption does not decide a round), and yields the two figures in us."""
    engines = {1: _small_fan_out(1), 8: _small_fan_out(8)}
    for _ in range(RATIO_ROUNDS):
        best = {1: float("inf"), 8: float("inf")}
        for _ in range(3):
            for workers, engine in engines.items():
                best[workers] = min(best[workers], _best_run_ms(engine, rounds=1, runs=1000) * 1000)
        yield best[1], best[8]


def run():
    rows = []
    serial = None
    for workers in (1, 2, 4):
        ms = _best_run_ms(_engine(workers))
        serial = serial or ms
        rows.append((f"fan-out of {WIDTH} hashing nodes, {workers} worker(s): per run", ms, "ms"))
        rows.append((f"fan-out of {WIDTH} hashing nodes, {workers} worker(s): speed-up", serial / ms, "x"))
    rows.append((f"{WIDTH} nodes sleeping 10 ms, {WIDTH} workers: per run", _best_run_ms(_sleepers(WIDTH)), "ms"))
    rounds = list(_small_nodes_rounds())
    ratios = sorted(eight / one for one, eight in rounds)
    rows.append(("5-way fan-out of small Python nodes, 1 worker: per run", min(one for one, _ in rounds), "us"))
    rows.append(("5-way fan-out of small Python nodes, 8 workers: per run", min(eight for _, eight in rounds), "us"))
    rows.append((f"small Python nodes, 8 workers / 1 worker: median of {RATIO_ROUNDS} rounds",
                 ratios[len(ratios) // 2], "x"))
    rows.append((f"small Python nodes, 8 workers / 1 worker: worst of {RATIO_ROUNDS} rounds", ratios[-1], "x"))
    return rows


if __name__ == "__main__":
    for name, figure, unit in run():
        print(f"{name:<64} {figure:10.3f} {unit}")
