"""Engine overhead per run and per node: chains, fan-out, Send width, wide state."""

import resource
import statistics
import time
import types

import tovaline as tv

RUNS = 10_000


class Trivial:
    """A Python node that does the least a node can: one write."""

    def __init__(self, name):
        self.name = name

    def run(self, input):
        return tv.ChannelWrite("out", 1)

    def get_name(self):
        return self.name


class Relay:
    """A Python node that reads one channel from its input and writes it back on."""

    def __init__(self, name):
        self.name = name

    def run(self, input):
        return tv.ChannelWrite("out", input.state.get("n"))

    def get_name(self):
        return self.name


class Fan:
    def __init__(self, name, width):
        self.name, self.width = name, width

    def run(self, input):
        return [tv.Send("worker", {"i": i}) for i in range(self.width)]

    def get_name(self):
        return self.name


def _register():
    tv.NodeFactory.register_type("bench_trivial", lambda name, config, ctx: Trivial(name))
    tv.NodeFactory.register_type("bench_relay", lambda name, config, ctx: Relay(name))
    tv.NodeFactory.register_type("bench_fan", lambda name, config, ctx: Fan(name, config["width"]))
    try:
        import _tovaline_testing

        _tovaline_testing.register_native_increment_type(tv.NodeFactory.instance(), "bench_native")
        return True
    except ImportError:
        return False


def chain_graph(node_type):
    return {
        "channels": {"out": {}, "n": {}},
        "nodes": {n: {"type": node_type, "config": {"channel": "out"}} for n in ("a", "b", "c")},
        "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "b"}, {"from": "b", "to": "c"}],
    }


def fan_in_graph(node_type):
    workers = [f"w{i}" for i in range(5)]
    nodes = {w: {"type": node_type, "config": {"channel": "out"}} for w in workers}
    nodes["summarise"] = {"type": node_type, "config": {"channel": "out"}}
    edges = [{"from": "__start__", "to": w} for w in workers] + [{"from": workers, "to": "summarise"}]
    return {"channels": {"out": {}}, "nodes": nodes, "edges": edges}


def send_graph(width):
    return {
        "channels": {"out": {"reducer": "append"}, "n": {}},
        "nodes": {"split": {"type": "bench_fan", "config": {"width": width}}, "worker": {"type": "bench_trivial"}},
        "edges": [{"from": "__start__", "to": "split"}],
    }


def wide_loop_graph(node_type, channels):
    return {
        "channels": {f"c{i}": {"default": i} for i in range(channels)} | {"out": {"default": 0}},
        "nodes": {"step": {"type": node_type, "config": {"channel": "out"}}},
        "edges": [{"from": "__start__", "to": "step"}, {"from": "step", "to": "step"}],
    }


def _time_runs(engine, runs, repeats=3, **config):
    """Microseconds per run: the best of a few rounds, so a busy machine skews less."""
    cfg = tv.RunConfig(thread_id="bench", **config)
    engine.run(cfg)  # warm-up
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        for _ in range(runs):
            engine.run(cfg)
        best = min(best, time.perf_counter() - start)
    return best / runs * 1e6


def _best_us(fn, runs, repeats=5):
    """Microseconds per call of fn(runs): the best of a few rounds."""
    fn(100)  # warm-up
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn(runs)
        best = min(best, time.perf_counter() - start)
    return best / runs * 1e6


def python_chain_against_its_nodes(runs):
    """The 3-node Python chain as a caller runs it (a fresh RunConfig with an input
    each run, the output read), beside the same three run methods called directly
    on an input that answers input.state.get(channel) from a dict."""
    nodes = [Relay(name) for name in ("a", "b", "c")]
    engine = _compile(chain_graph("bench_relay"))
    given = types.SimpleNamespace(state={"n": 1})

    def direct(n):
        for _ in range(n):
            for node in nodes:
                node.run(given)

    def through_engine(n):
        for _ in range(n):
            engine.run(tv.RunConfig(thread_id="bench", input={"n": 1})).output

    def configs_only(n):
        for _ in range(n):
            tv.RunConfig(thread_id="bench", input={"n": 1})

    direct_us, engine_us = _best_us(direct, runs), _best_us(through_engine, runs)
    return [
        ("chain of 3, python nodes, run methods called directly: per run", direct_us, "us"),
        ("chain of 3, python nodes, fresh RunConfig, output read: per run", engine_us, "us"),
        ("chain of 3, python nodes, engine run over direct calls", engine_us / direct_us, "x"),
        # The caller's share of that row: the RunConfig made for each run.
        ("RunConfig(thread_id=..., input={...}) alone: per call", _best_us(configs_only, runs), "us"),
    ]


def chains_as_callers_run_them(runs, kinds, rounds=7):
    """Each 3-node chain as a caller runs it: a fresh RunConfig with an input for
    every run and the output read after it (Trivial nodes for Python). The floor
    and the chains are timed in alternating rounds, so that each ratio divides
    two figures taken moments apart: the floor alone moves by half with the
    machine's load, and a floor taken once would carry that into every ratio."""
    engines = {kind: _compile(chain_graph(node_type)) for kind, node_type in kinds}

    def through(engine):
        def run_n(n):
            for _ in range(n):
                engine.run(tv.RunConfig(thread_id="bench", input={"n": 1})).output
        return run_n

    per_round = {kind: [] for kind in engines}
    for _ in range(rounds):
        floor_us = plain_python_floor_us(runs)
        for kind, engine in engines.items():
            us = _best_us(through(engine), runs, repeats=2)
            per_round[kind].append((us, us / floor_us))
    rows = []
    for kind, figures in per_round.items():
        rows.append((f"chain of 3, {kind} nodes as callers run them (fresh RunConfig, output read): per run",
                     statistics.median(us for us, _ in figures), "us"))
        rows.append((f"chain of 3, {kind} nodes as callers run them, over the plain-Python floor",
                     statistics.median(ratio for _, ratio in figures), "x"))
    return rows


def plain_python_floor_us(runs, repeats=5):
    """The least a 3-node chain can cost in Python: three functions that each
    return their node's update, merged into a dict that stands for the state,
    as the chain's Trivial nodes do through the engine."""

    def node(state):
        return {"out": 1}

    nodes = (node, node, node)

    def chain(n):
        for _ in range(n):
            state = {"out": None, "n": None}
            for step in nodes:
                state.update(step(state))

    return _best_us(chain, runs, repeats)


def _compile(definition):
    return tv.GraphEngine.compile(definition, tv.NodeContext())


def run():
    native = _register()
    rows = []
    kinds = [("python", "bench_trivial")] + ([("native", "bench_native")] if native else [])
    floor = plain_python_floor_us(RUNS)
    for kind, node_type in kinds:
        chain_us = _time_runs(_compile(chain_graph(node_type)), RUNS)
        rows += [(f"chain of 3, {kind} nodes: per run", chain_us, "us"), (f"chain of 3, {kind} nodes: per node", chain_us / 3, "us")]
        us = _time_runs(_compile(fan_in_graph(node_type)), RUNS)
        rows += [(f"5 workers + barrier, {kind}: per run", us, "us"), (f"5 workers + barrier, {kind}: per node", us / 6, "us")]
        if kind == "python":
            rows += [("chain of 3, plain-Python floor (three dict updates): per run", floor, "us"),
                     ("chain of 3, python nodes, engine run over the plain-Python floor", chain_us / floor, "x")]
    rows += chains_as_callers_run_them(RUNS, kinds)
    rows += python_chain_against_its_nodes(RUNS)
    for width in (10, 100, 1000):
        us = _time_runs(_compile(send_graph(width)), max(10, 10_000 // width))
        rows.append((f"Send fan-out x{width}: per worker", us / (width + 1), "us"))
    for kind, node_type in kinds:
        for channels in (10, 1000):
            us = _time_runs(_compile(wide_loop_graph(node_type, channels)), 100, max_steps=100)
            rows.append((f"100-step loop, {channels} channels, {kind}: per step", us / 100, "us"))
    rows.append(("peak memory (max RSS)", resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024, "MiB"))
    return rows


if __name__ == "__main__":
    for name, figure, unit in run():
        print(f"{name:<66} {figure:>12.3f}  {unit}")
