"""Small Python node types and graph builders shared by the engine tests."""

import itertools
import threading
import time

import pytest

import tovaline as tv

_counter = itertools.count()


def unique(prefix):
    """A registry name no other test uses (registries are process-wide)."""
    return f"{prefix}_{next(_counter)}"


class FnNode:
    """A Python node whose run(input) is the given function."""

    def __init__(self, name, fn):
        self.name = name
        self.fn = fn

    def run(self, input):
        return self.fn(self.name, input)

    def get_name(self):
        return self.name


def seconds_to_cancel(engine, config, after=0.5):
    """Runs `engine` with `config`, cancelling the run `after` seconds in; the run
    must fail as cancelled. Returns how long it took."""
    config.cancel_token = tv.CancelToken()
    threading.Timer(after, config.cancel_token.cancel).start()
    started = time.monotonic()
    with pytest.raises(RuntimeError, match="cancelled"):
        engine.run(config)
    return time.monotonic() - started


def node_type(fn):
    """Registers a node type whose nodes call fn(name, input); returns the type name."""
    type_name = unique("pynode")
    tv.NodeFactory.register_type(type_name, lambda name, config, ctx: FnNode(name, fn))
    return type_name


def log_name(name, input):
    return [tv.ChannelWrite("log", name)]


def chain(*names, node=None, channels=None, extra_edges=()):
    """A definition running `names` one after another, each appending its name to "log"."""
    node = node or node_type(log_name)
    edges = [{"from": "__start__", "to": names[0]}]
    edges += [{"from": a, "to": b} for a, b in zip(names, names[1:])]
    edges += [{"from": names[-1], "to": "__end__"}]
    return {
        "channels": channels or {"log": {"reducer": "append", "default": []}},
        "nodes": {n: {"type": node} for n in names},
        "edges": edges + list(extra_edges),
    }


def compile_graph(definition, store=None):
    return tv.GraphEngine.compile(definition, tv.NodeContext(), store)


def counting_loop(on_step=None, store=None):
    """A node "inc" that loops forever adding 1 to channel "n"; `on_step(input)` runs in each step."""

    def inc(name, input):
        if on_step:
            on_step(input)
        return tv.ChannelWrite("n", input.state.get("n") + 1)

    return compile_graph(
        {
            "channels": {"n": {"default": 0}},
            "nodes": {"inc": {"type": node_type(inc)}},
            "edges": [{"from": "__start__", "to": "inc"}, {"from": "inc", "to": "inc"}],
        },
        store,
    )
