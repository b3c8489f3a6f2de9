"""What a large channel value costs a run, per store: carried unchanged through
a 5-step chain (only a small counter changes), and rewritten by every step.
The value is a list of 1 kB strings, 100 kB or 10 MB in all. Run alone with
`python bench/bench_large_channels.py` to see these rows only."""

import pathlib
import statistics
import tempfile
import time
import uuid

import tovaline as tv

STEPS = 5
ROUNDS = 5
ITEM = 1024
SIZES = (("100 kB", 100 * 1024), ("10 MB", 10 * 1024 * 1024))


def payload(size, tag):
    """A distinct value of about `size` bytes of text for each tag."""
    item = (f"{tag}-" + "x" * ITEM)[:ITEM]
    return [item] * (size // ITEM)


class Counter(tv.GraphNode):
    def run(self, input):
        return [tv.ChannelWrite("count", input.state.get("count") + 1)]


class Rewriter(tv.GraphNode):
    """Writes the next of a few prepared values, so the node's own work stays small."""

    values = []

    def run(self, input):
        value = Rewriter.values[input.state.get("count") % len(Rewriter.values)]
        return [tv.ChannelWrite("payload", value), tv.ChannelWrite("count", input.state.get("count") + 1)]


def chain(node_type):
    names = [f"n{i}" for i in range(STEPS)]
    edges = [{"from": "__start__", "to": names[0]}]
    edges += [{"from": a, "to": b} for a, b in zip(names, names[1:])]
    edges.append({"from": names[-1], "to": "__end__"})
    return {
        "name": "large",
        "channels": {"payload": {}, "count": {"default": 0}},
        "nodes": {name: {"type": node_type} for name in names},
        "edges": edges,
    }


def stores(folder):
    return [
        ("no store", lambda: None),
        ("in-memory", tv.InMemoryCheckpointStore),
        ("sqlite file", lambda: tv.SqliteCheckpointStore(str(pathlib.Path(folder) / f"{uuid.uuid4().hex}.db"))),
    ]


def ms_per_run(engine, value):
    """Median of a few runs, each on a thread of its own."""
    engine.run(tv.RunConfig(thread_id=f"warm-{uuid.uuid4().hex}", input={"payload": value}))
    times = []
    for _ in range(ROUNDS):
        config = tv.RunConfig(thread_id=uuid.uuid4().hex, input={"payload": value})
        started = time.perf_counter()
        engine.run(config)
        times.append(time.perf_counter() - started)
    return statistics.median(times) * 1e3


def run():
    tv.NodeFactory.instance().register_type("bench_large_counter", lambda name, config, ctx: Counter(name, config, ctx))
    tv.NodeFactory.instance().register_type("bench_large_rewriter", lambda name, config, ctx: Rewriter(name, config, ctx))
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        for label, size in SIZES:
            value = payload(size, "input")
            Rewriter.values = [payload(size, f"step-{i}") for i in range(STEPS + 1)]
            for kind, node_type in (("unchanged", "bench_large_counter"), ("rewritten each step", "bench_large_rewriter")):
                for store_name, make in stores(folder):
                    engine = tv.GraphEngine.compile(chain(node_type), tv.NodeContext(), make())
                    rows.append((f"{label} channel {kind}, {STEPS} steps ({store_name})",
                                 ms_per_run(engine, value), "ms/run"))
    return rows


if __name__ == "__main__":
    for name, figure, unit in run():
        print(f"{name:<60} {figure:10.3f} {unit}")
