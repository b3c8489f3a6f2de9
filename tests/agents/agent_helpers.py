"""Graph builders and stand-in tools shared by the agent tests."""

import itertools

import tovaline as tv

_counter = itertools.count()


def unique(prefix):
    """A registry name no other test uses (registries are process-wide)."""
    return f"{prefix}_{next(_counter)}"


def passthrough_graph():
    """The smallest graph: one node that writes nothing."""
    node = unique("noop")
    tv.NodeFactory.register_type(node, lambda name, config, ctx: _Noop(name))
    return {"nodes": {"a": {"type": node}}, "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "__end__"}]}


class _Noop:
    def __init__(self, name):
        self.name = name

    def run(self, input):
        return []

    def get_name(self):
        return self.name
