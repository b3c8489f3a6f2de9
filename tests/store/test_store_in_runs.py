"""A store installed on an engine is what nodes see at input.ctx.store, on the engine's threads."""

import itertools

import pytest

import tovaline as tv

_types = itertools.count()


class BodyNode:
    def __init__(self, name, body):
        self.name, self.body = name, body

    def run(self, input):
        return self.body(self.name, input)

    def get_name(self):
        return self.name


def node_type(body):
    type_name = f"store_probe_{next(_types)}"
    tv.NodeFactory.register_type(type_name, lambda name, config, ctx: BodyNode(name, body))
    return type_name


def compile_fan_out(body, width):
    """`width` nodes that all run in the first step."""
    kind = node_type(body)
    names = [f"w{i}" for i in range(width)]
    return tv.GraphEngine.compile(
        {
            "channels": {"seen": {"reducer": "append", "default": []}},
            "nodes": {name: {"type": kind} for name in names},
            "edges": [{"from": "__start__", "to": n} for n in names] + [{"from": n, "to": "__end__"} for n in names],
        },
        tv.NodeContext(),
    )


class DictStore(tv.Store):
    """A Python store over a dict."""

    def __init__(self):
        tv.Store.__init__(self)
        self.items = {}

    def put(self, ns, key, value):
        item = tv.StoreItem()
        item.ns, item.key, item.value = ns, key, value
        self.items[(tuple(ns), key)] = item

    def get(self, ns, key):
        return self.items.get((tuple(ns), key))

    def search(self, ns_prefix, limit):
        return [i for (ns, _), i in sorted(self.items.items()) if list(ns[: len(ns_prefix)]) == ns_prefix][:limit]

    def delete_item(self, ns, key):
        self.items.pop((tuple(ns), key), None)

    def list_namespaces(self, prefix):
        return sorted({ns for ns, _ in self.items if list(ns[: len(prefix)]) == prefix})


def remember_visits(name, input):
    """Counts a user's visits across conversations; writes what it saw."""
    store = input.ctx.store
    user = input.state.get("user")
    seen = store.get(["users", user], "visits")
    visits = 0 if seen is None else seen.value
    store.put(["users", user], "visits", visits + 1)
    return [tv.ChannelWrite("seen", visits)]


@pytest.mark.parametrize("make_store", [tv.InMemoryStore, DictStore], ids=["in_memory", "python"])
def test_nodes_remember_a_user_across_threads(make_store):
    store = make_store()
    engine = tv.GraphEngine.compile(
        {
            "channels": {"user": {}, "seen": {"reducer": "append", "default": []}},
            "nodes": {"remember": {"type": node_type(remember_visits)}},
            "edges": [{"from": "__start__", "to": "remember"}, {"from": "remember", "to": "__end__"}],
        },
        tv.NodeContext(),
    )
    engine.set_store(store)
    seen = [
        engine.run(tv.RunConfig(thread_id=f"conversation-{i}", input={"user": "u1"})).output["seen"] for i in range(3)
    ]
    assert seen == [[0], [1], [2]]
    assert store.get(["users", "u1"], "visits").value == 3


def test_nodes_of_one_step_writing_lose_nothing():
    width = 16

    def write_own_key(name, input):
        for i in range(50):
            input.ctx.store.put(["fan", name], f"k{i}", i)
        return [tv.ChannelWrite("seen", name)]

    store = tv.InMemoryStore()
    engine = compile_fan_out(write_own_key, width)
    engine.set_store(store)
    engine.run(tv.RunConfig(thread_id="t"))
    assert len(store) == width * 50
    assert store.list_namespaces(["fan"]) == sorted([["fan", f"w{i}"] for i in range(width)])


def test_set_store_and_get_store():
    engine = compile_fan_out(lambda name, input: None, 1)
    assert engine.get_store() is None

    store = DictStore()
    engine.set_store(store)
    assert engine.get_store() is store and engine._pystore is store

    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type"):
        engine.set_store(5)
    assert engine._pystore is store and engine.get_store() is store

    engine.set_store(None)
    assert engine.get_store() is None and engine._pystore is None


def test_engine_keeps_a_python_store_alive():
    engine = compile_fan_out(lambda name, input: [tv.ChannelWrite("seen", input.ctx.store.get(["n"], "k").value)], 1)
    store = DictStore()
    store.put(["n"], "k", "kept")
    engine.set_store(store)
    del store
    assert engine.run(tv.RunConfig(thread_id="t")).output["seen"] == ["kept"]
