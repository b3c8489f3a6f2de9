"""Values nested as deep as the engine takes them are read back from every checkpoint
store, whichever way they reach a checkpoint; one level deeper is refused where it enters."""

import re
import subprocess
import sys

import pytest

import tovaline as tv
from graph.engine_helpers import node_type

DEEPEST = 1000  # levels of lists and dicts a value may nest (docs/values-and-errors.md)


def deep(levels):
    value = 0
    for _ in range(levels):
        value = [value]
    return value


def tag_like(levels):
    """Dicts of the one member the stores use as a tag: as stored, each takes a level more."""
    value = float("inf")
    for _ in range(levels):
        value = {"$tovaline_object": value}
    return value


def node(fn):
    return {"type": node_type(lambda name, input: fn(input))}


def ask(input):
    if input.ctx.resume_value is None:
        raise tv.NodeInterrupt("go on?")
    return []


def route_graph(route, value):
    """A graph that pauses with `value` on its way into the checkpoint by `route`, and its input."""
    put = node(lambda input: [tv.ChannelWrite("v", value)])
    nodes = {"ask": node(ask)}
    edges = [("__start__", "ask")]
    extra, start = {}, {}
    if route == "run input":
        start = {"v": value}
    elif route == "channel value":
        nodes["put"], edges = put, [("__start__", "put"), ("put", "ask")]
    elif route in ("pending write", "fork", "update_state"):
        nodes["put"], edges = put, edges + [("__start__", "put")]
    elif route == "pending command update":
        nodes["cmd"] = node(lambda input: tv.Command("done", [tv.ChannelWrite("v", value)]))
        nodes["done"] = node(lambda input: [])
        edges = edges + [("__start__", "cmd")]
    elif route == "interrupt payload":
        def ask_with_payload(input):
            if input.ctx.resume_value is None:
                raise tv.NodeInterrupt("go on?", value)
            return [tv.ChannelWrite("v", value)]

        nodes["ask"] = node(ask_with_payload)
    elif route.startswith("send input"):
        nodes["fan"] = node(lambda input: [tv.Send("recv", value)])
        nodes["recv"] = node(lambda input: [tv.ChannelWrite("v", input.state.get("__input__"))])
        if route == "send input":
            nodes.pop("ask")
            edges, extra = [("__start__", "fan")], {"interrupt_before": ["recv"]}
        else:
            edges = edges + [("__start__", "fan")]
    if route == "update_state":
        nodes.pop("put")
        edges = [("__start__", "ask")]
    definition = {"channels": {"v": {}}, "nodes": nodes, "edges": [{"from": a, "to": b} for a, b in edges], **extra}
    return definition, start


class Stores:
    """A store of one kind, and the same data opened afresh, as another process would."""

    def __init__(self, kind, request):
        self.kind = kind
        if kind == "sqlite_file":
            self.location = str(request.getfixturevalue("tmp_path") / "threads.db")
        elif kind == "postgres":
            self.location = request.getfixturevalue("pg_database").uri
        self.memory = tv.InMemoryCheckpointStore()

    def open(self):
        if self.kind == "sqlite_file":
            return tv.SqliteCheckpointStore(self.location)
        if self.kind == "postgres":
            return tv.PostgresCheckpointStore(self.location, 2)
        return self.memory

    def engine(self, definition):
        return tv.GraphEngine.compile(definition, tv.NodeContext(), self.open())


@pytest.fixture(params=["in_memory", "sqlite_file", "postgres"])
def stores(request):
    return Stores(request.param, request)


ROUTES = ["run input", "channel value", "pending write", "pending command update", "send input",
          "send input of a pending write", "interrupt payload", "update_state", "fork"]


@pytest.mark.parametrize("shape", ["lists", "tag-like dicts"])
@pytest.mark.parametrize("route", ROUTES)
def test_the_deepest_value_reads_back_from_every_store(stores, route, shape):
    value = deep(DEEPEST) if shape == "lists" else tag_like(DEEPEST)
    definition, start = route_graph(route, value)
    paused = stores.engine(definition).run(tv.RunConfig(thread_id="t", input=start))
    assert paused.interrupted
    if route == "interrupt payload":
        assert paused.interrupt_value == value
    thread = "t"
    if route == "update_state":
        stores.engine(definition).update_state("t", {"v": value})
    if route == "fork":
        stores.engine(definition).fork("t", "f")
        thread = "f"

    reopened = stores.engine(definition)
    assert reopened.get_state_history(thread)
    if route in ("run input", "channel value", "update_state"):
        assert reopened.get_state(thread)["channels"]["v"]["value"] == value
    if route == "update_state":
        return  # the update ends the pause; its checkpoint is what is read back
    done = reopened.resume(thread, "go")
    assert not done.interrupted and done.output["v"] == value


@pytest.mark.parametrize("entry", ["RunConfig input", "ChannelWrite", "Send", "NodeInterrupt", "update_state"])
def test_one_level_deeper_is_refused_where_it_enters(entry):
    too_deep = deep(DEEPEST + 1)

    def engine(route):
        definition, _ = route_graph(route, too_deep)
        return tv.GraphEngine.compile(definition, tv.NodeContext(), tv.InMemoryCheckpointStore())

    def update_state():
        paused = engine("update_state")
        assert paused.run(tv.RunConfig(thread_id="t")).interrupted
        paused.update_state("t", {"v": too_deep})

    enter = {
        "RunConfig input": lambda: tv.RunConfig(thread_id="t", input={"v": too_deep}),
        "ChannelWrite": lambda: tv.ChannelWrite("v", too_deep),
        "Send": lambda: tv.Send("n", too_deep),
        "NodeInterrupt": lambda: engine("interrupt payload").run(tv.RunConfig(thread_id="t")),
        "update_state": update_state,
    }[entry]
    with pytest.raises(RecursionError, match=f"nested deeper than {DEEPEST} levels"):
        enter()


class ConvertsAValueOfItsOwn:
    """A value without a JSON form whose text, read as its value is converted,
    converts another value first (a channel map, or a value two levels deep)."""

    def __init__(self, convert):
        self.convert = convert

    def __str__(self):
        self.convert()
        return "converted"


def nest(value, levels):
    for _ in range(levels):
        value = [value]
    return value


@pytest.mark.parametrize("convert", [
    lambda: tv.RunConfig(thread_id="inner", input={"x": [1]}),  # a channel map of its own
    lambda: tv.ChannelWrite("inner", deep(2)),
], ids=["channel map", "two levels"])
@pytest.mark.parametrize("place", ["before the deepest part", "at the deepest level"])
def test_a_value_converted_inside_another_conversion_has_bounds_of_its_own(convert, place):
    # The outer value nests exactly as deep as allowed below its channel map.
    if place == "before the deepest part":
        value, expected = [ConvertsAValueOfItsOwn(convert), deep(DEEPEST - 1)], ["converted", deep(DEEPEST - 1)]
    else:
        value, expected = nest([ConvertsAValueOfItsOwn(convert), 0], DEEPEST - 1), nest(["converted", 0], DEEPEST - 1)
    assert tv.RunConfig(thread_id="outer", input={"v": value}).input["v"] == expected


READ_ON_A_SMALL_THREAD = """
import sys, threading
import tovaline as tv

class Node:
    def __init__(self, name):
        self.name = name
    def run(self, input):
        if self.name == "ask":
            raise tv.NodeInterrupt("go on?")
        return [tv.ChannelWrite("v", input.state.get("v"))]
    def get_name(self):
        return self.name

def depth_of(value):
    levels = 0
    while isinstance(value, list):
        value, levels = value[0], levels + 1
    return levels

value = 0
for _ in range(1000):
    value = [value]
tv.NodeFactory.register_type("deep", lambda name, config, ctx: Node(name))
store = tv.InMemoryCheckpointStore()
engine = tv.GraphEngine.compile({
    "channels": {"v": {}},
    "nodes": {"put": {"type": "deep"}, "ask": {"type": "deep"}},
    "edges": [{"from": "__start__", "to": "put"}, {"from": "__start__", "to": "ask"}],
}, tv.NodeContext(), store)
engine.run(tv.RunConfig(thread_id="t", input={"v": value}))  # put's write is kept as a pending write

def read():
    try:
        return {
            "load_latest": lambda: store.load_latest("t"),
            "get_writes": lambda: store.get_writes("t", store.load_latest("t").id),
            "get_state": lambda: engine.get_state("t"),
        }[sys.argv[1]]()
    except RecursionError as error:
        return f"RecursionError: {error}"

got = []
threading.stack_size(int(sys.argv[2]) * 1024)
thread = threading.Thread(target=lambda: got.append(read()))
thread.start()
thread.join()
# Read back here, on the main thread's stack.
print({"load_latest": lambda read: depth_of(read.channel_values["v"]),
       "get_writes": lambda read: depth_of(read[0].writes[0]["value"]),
       "get_state": lambda read: read}[sys.argv[1]](got[0]))
"""


@pytest.mark.parametrize("read, expected", [
    ("load_latest", "1000"),
    ("get_writes", "1000"),
    # The dict of the state is converted on the small thread itself, which refuses as conversions do
    # (where depends on the frames' size: a sanitizer's are larger).
    ("get_state", r"RecursionError: value nested too deep for the stack left while converting JSON to a (list|dict) "
                  r"\(less than \d+ KiB left\)"),
])
@pytest.mark.parametrize("stack_kib", [128, 160])
def test_the_deepest_value_reads_from_the_in_memory_store_on_a_small_thread(read, expected, stack_kib):
    # The store copies what it hands out: a copy made by recursion overflowed such a thread.
    done = subprocess.run([sys.executable, "-c", READ_ON_A_SMALL_THREAD, read, str(stack_kib)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    assert re.fullmatch(expected, done.stdout.strip()), done.stdout
