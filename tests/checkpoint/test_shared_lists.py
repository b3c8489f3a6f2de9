"""A list a store shares with a run instead of copying it (docs/stores.md,
"Sharing a list") reads exactly as a copied one would: for the nodes that read
it, for a node that replaces it, for several nodes reading it at once, in the
run's output and in the state saved, whatever the store."""

import pytest

import tovaline as tv

from store_kinds import STORE_KINDS, make_store

READERS = ["r1", "r2", "r3", "r4"]


class Turn(tv.GraphNode):
    """Appends one reply; on "read" first counts the messages it sees, on
    "replace" writes the list anew."""

    def run(self, input):
        mode = input.state.get("mode")
        writes = [tv.ChannelWrite("messages", [{"role": "assistant", "n": 0}])]
        if mode == "read":
            writes.append(tv.ChannelWrite("seen", [m.get("n") for m in input.state.get("messages")]))
        if mode == "replace":
            writes = [tv.ChannelWrite("messages", [{"role": "system", "n": -1}], tv.ChannelWrite.OVERWRITE)]
        return writes


class Reader(tv.GraphNode):
    """Counts the messages it sees, into a channel of its own."""

    def run(self, input):
        return [tv.ChannelWrite(self.name, len(input.state.get("messages")))]


@pytest.fixture(scope="module", autouse=True)
def node_types():
    tv.NodeFactory.instance().register_type("shared_lists_turn", lambda name, config, ctx: Turn(name, config, ctx))
    tv.NodeFactory.instance().register_type("shared_lists_reader", lambda name, config, ctx: Reader(name, config, ctx))


CONVERSATION = {
    "name": "shared_lists",
    "channels": {"messages": {"reducer": "append", "default": []}, "mode": {"default": "quiet"}, "seen": {}},
    "nodes": {"turn": {"type": "shared_lists_turn"}},
    "edges": [{"from": "__start__", "to": "turn"}, {"from": "turn", "to": "__end__"}],
}

FAN_OUT = {
    "name": "shared_lists_fan_out",
    "channels": {"messages": {"reducer": "append", "default": []}, **{name: {} for name in READERS}},
    "nodes": {name: {"type": "shared_lists_reader"} for name in READERS},
    "edges": [edge for name in READERS for edge in ({"from": "__start__", "to": name}, {"from": name, "to": "__end__"})],
}


@pytest.fixture(params=STORE_KINDS)
def store(request):
    return make_store(request.param, request)


def message(n):
    return {"role": "user", "n": n}


# Each turn's mode, in an order that reads a list shared by the turns before
# it, replaces one, and goes on quietly after both.
MODES = ["quiet", "quiet", "read", "quiet", "replace", "quiet", "read", "quiet"]


def test_every_turn_sees_and_returns_the_whole_list(store):
    engine = tv.GraphEngine.compile(CONVERSATION, tv.NodeContext(), store)
    expected, seen = [], None
    for n, mode in enumerate(MODES, start=1):
        result = engine.run(tv.RunConfig(thread_id="t", input={"messages": [message(n)], "mode": mode},
                                         resume_if_exists=True))
        expected.append(message(n))
        if mode == "read":
            seen = [m["n"] for m in expected]
        expected += [{"role": "system", "n": -1}] if mode == "replace" else [{"role": "assistant", "n": 0}]
        if mode == "replace":
            expected = expected[-1:]
        output = result.output
        assert list(output) == ["messages", "mode", "seen", "_tovaline"]  # the list keeps its place
        assert output["messages"] == expected, (n, mode)
        assert output["seen"] == seen
        assert engine.get_state("t")["channels"]["messages"]["value"] == expected
    assert store.load_latest("t").channel_values["messages"] == expected


def test_an_output_read_twice_gives_two_lists_of_its_own(store):
    engine = tv.GraphEngine.compile(CONVERSATION, tv.NodeContext(), store)
    for n in range(3):
        result = engine.run(tv.RunConfig(thread_id="t", input={"messages": [message(n)]}, resume_if_exists=True))
    first = result.output["messages"]
    first[0]["n"] = "changed"
    first.append("more")
    assert result.output["messages"] == [message(0), {"role": "assistant", "n": 0}, message(1),
                                         {"role": "assistant", "n": 0}, message(2), {"role": "assistant", "n": 0}]


def test_nodes_of_one_step_reading_a_shared_list_at_once_each_see_it_whole(store):
    engine = tv.GraphEngine.compile(FAN_OUT, tv.NodeContext(), store)
    engine.set_worker_count(len(READERS))
    for turn in range(1, 21):
        result = engine.run(tv.RunConfig(thread_id="t", input={"messages": [message(turn)]}, resume_if_exists=True))
        assert [result.output[name] for name in READERS] == [turn] * len(READERS)
    assert engine.get_state("t")["channels"]["messages"]["value"] == [message(turn) for turn in range(1, 21)]


def varied_message(n):
    """A message with every kind of value a conversion could get wrong."""
    return {"role": "user", "n": n, "text": f"message {n} \u00e9\u2713", "score": n / 4, "big": 2**62 + n,
            "flags": [True, False, None], "nested": {"deep": [{"n": n}], "empty": {}}}


def test_a_long_list_reads_through_get_state_as_written_and_as_output(store):
    engine = tv.GraphEngine.compile(CONVERSATION, tv.NodeContext(), store)
    written = [varied_message(n) for n in range(330)]
    # One long segment first, then one short segment per turn.
    expected = []
    for batch in [written[:300]] + [[m] for m in written[300:]]:
        result = engine.run(tv.RunConfig(thread_id="t", input={"messages": batch}, resume_if_exists=True))
        expected += batch + [{"role": "assistant", "n": 0}]

    state = engine.get_state("t")
    latest = store.load_latest("t")
    assert state["channels"] == {name: {"value": value, "version": latest.channel_versions.get(name, 0)}
                                 for name, value in latest.channel_values.items()}
    assert list(state["channels"]) == ["messages", "mode", "seen"]  # the list keeps its place
    assert state["channels"]["messages"]["value"] == result.output["messages"] == expected

    # What a reader does with its copy reaches neither the next read nor the next turn.
    state["channels"]["messages"]["value"][0]["nested"]["deep"].append("changed")
    state["channels"]["messages"]["value"].append("more")
    assert engine.get_state("t")["channels"]["messages"]["value"] == expected
    result = engine.run(tv.RunConfig(thread_id="t", input={"messages": [message(-2)]}, resume_if_exists=True))
    assert result.output["messages"] == expected + [message(-2), {"role": "assistant", "n": 0}]
