"""Pauses inside subgraphs, forks of paused threads, and who reads the answer of a pause before a step."""

import collections

import pytest

import tovaline as tv
from engine_helpers import compile_graph, node_type

CHANNELS = {"log": {"reducer": "append", "default": []}, "answer": {}}


def graph(nodes, edges, **extra):
    return {
        "channels": CHANNELS,
        "nodes": nodes,
        "edges": [{"from": a, "to": b} for a, b in edges],
        **extra,
    }


def subgraph(definition):
    return {"type": "subgraph", "config": {"graph": definition}}


class Nested:
    """An inner graph "prep" -> ("ask", "side") whose "ask" pauses until it is answered, nested `depth` levels deep.

    The top level is "sub" -> "after"; each level between is a graph with one subgraph node "mid".
    """

    def __init__(self, depth):
        self.runs = collections.Counter()
        self.answers = []  # ctx.resume_value of every call of "ask"
        log = node_type(self.log)
        inner = graph(
            {"prep": {"type": log}, "ask": {"type": node_type(self.ask)}, "side": {"type": log}},
            [("__start__", "prep"), ("prep", "ask"), ("prep", "side"), ("ask", "__end__"), ("side", "__end__")],
        )
        for _ in range(depth - 1):
            inner = graph({"mid": subgraph(inner)}, [("__start__", "mid"), ("mid", "__end__")])
        self.definition = graph(
            {"sub": subgraph(inner), "after": {"type": log}},
            [("__start__", "sub"), ("sub", "after"), ("after", "__end__")],
        )
        self.threads = ["sub"] + ["mid"] * (depth - 1)  # node names from the top down to the paused run

    def log(self, name, input):
        self.runs[name] += 1
        return [tv.ChannelWrite("log", name)]

    def ask(self, name, input):
        self.runs[name] += 1
        self.answers.append(input.ctx.resume_value)
        if input.ctx.resume_value is None:
            raise tv.NodeInterrupt("approve?", {"asked_in": input.ctx.thread_id})
        return [tv.ChannelWrite("answer", input.ctx.resume_value), tv.ChannelWrite("log", name)]

    def nested_thread(self, top):
        return "/".join([top] + self.threads)


def innermost(state):
    while "subgraph" in state:
        state = state["subgraph"]
    return state


@pytest.mark.parametrize("depth", [1, 2, 3])
def test_a_pause_inside_a_subgraph_resumes_the_nested_run_where_it_paused(depth):
    nested = Nested(depth)
    engine = compile_graph(nested.definition, tv.InMemoryCheckpointStore())

    paused = engine.run(tv.RunConfig(thread_id="t"))
    assert (paused.interrupted, paused.interrupt_node) == (True, "sub")
    assert paused.interrupt_value == {"asked_in": nested.nested_thread("t")}

    # The parent's state shows where the nested run paused, level by level.
    state = engine.get_state("t")
    assert state["next"] == ["sub"]
    levels = []
    while "subgraph" in state:
        state = state["subgraph"]
        levels.append((state["node"], state["thread_id"]))
    assert levels == [(node, "/".join(["t"] + nested.threads[: i + 1])) for i, node in enumerate(nested.threads)]
    assert state["next"] == ["ask", "side"]
    assert state["channels"]["log"]["value"] == ["prep"]

    done = engine.resume("t", "yes")
    assert not done.interrupted
    assert done.output["answer"] == "yes"
    assert done.output["log"] == ["prep", "ask", "side", "after"]
    # The paused task read the answer; the finished nested tasks did not run again.
    assert nested.answers == [None, "yes"]
    assert nested.runs == {"prep": 1, "ask": 2, "side": 1, "after": 1}


def test_a_nested_run_that_pauses_again_is_resumed_again():
    def ask_twice(name, input):
        if input.ctx.resume_value is None:
            raise tv.NodeInterrupt(name + "?")
        return [tv.ChannelWrite("log", f"{name}={input.ctx.resume_value}")]

    question = node_type(ask_twice)
    inner = graph({"q1": {"type": question}, "q2": {"type": question}},
                  [("__start__", "q1"), ("q1", "q2"), ("q2", "__end__")])
    engine = compile_graph(graph({"sub": subgraph(inner)}, [("__start__", "sub"), ("sub", "__end__")]),
                           tv.InMemoryCheckpointStore())
    assert engine.run(tv.RunConfig(thread_id="t")).interrupted
    again = engine.resume("t", "one")
    assert (again.interrupted, innermost(engine.get_state("t"))["next"]) == (True, ["q2"])
    assert engine.resume("t", "two").output["log"] == ["q1=one", "q2=two"]

    # A later run of the thread starts the nested graph afresh.
    assert engine.run(tv.RunConfig(thread_id="t")).interrupted
    assert innermost(engine.get_state("t"))["next"] == ["q1"]


def test_a_nested_pause_whose_checkpoint_is_gone_fails_clearly():
    store = tv.InMemoryCheckpointStore()
    engine = compile_graph(Nested(1).definition, store)
    assert engine.run(tv.RunConfig(thread_id="t")).interrupted
    store.delete_thread("t/sub")
    with pytest.raises(RuntimeError, match="subgraph 'sub': thread 't/sub' has no checkpoint '.+' to resume its paused run from"):
        engine.resume("t", "yes")


@pytest.mark.parametrize("depth", [0, 1, 2])
def test_a_fork_of_a_paused_thread_carries_its_pending_writes(depth):
    """depth 0: siblings in the parent's paused step; 1 and 2: inside the paused subgraph."""
    nested = Nested(max(depth, 1))
    definition = nested.definition
    if depth == 0:
        definition = graph({n: {"type": node_type(f)} for n, f in (("ask", nested.ask), ("side", nested.log))},
                           [("__start__", "ask"), ("__start__", "side")])
    engine = compile_graph(definition, tv.InMemoryCheckpointStore())
    assert engine.run(tv.RunConfig(thread_id="t")).interrupted
    engine.fork("t", "f")
    if depth:  # the nested pause is copied into the fork's own nested thread
        assert innermost(engine.get_state("f"))["thread_id"] == nested.nested_thread("f")
    before = dict(nested.runs)

    done = engine.resume("f", "fork")
    assert done.output["answer"] == "fork"
    ran = {name: count - before.get(name, 0) for name, count in nested.runs.items() if count != before.get(name, 0)}
    assert ran == ({"ask": 1} if depth == 0 else {"ask": 1, "after": 1})

    # The source thread is untouched by the fork's resume and still resumes on its own.
    assert engine.resume("t", "source").output["answer"] == "source"
    assert nested.runs["side"] == 1


@pytest.mark.parametrize("listed", [["worker"], ["worker", "other"]])
def test_every_task_held_by_a_pause_before_the_step_reads_the_answer(listed):
    seen = []

    def work(name, input):
        seen.append((name, input.state.get("item"), input.ctx.resume_value))
        return [tv.ChannelWrite("log", name)]

    def fan(name, input):
        return [tv.Send("worker", {"item": i}) for i in (1, 2, 3)]

    worker = node_type(work)
    engine = compile_graph(
        graph({"fan": {"type": node_type(fan)}, "worker": {"type": worker}, "other": {"type": worker}},
              [("__start__", "fan"), ("fan", "other")], interrupt_before=listed),
        tv.InMemoryCheckpointStore(),
    )
    paused = engine.run(tv.RunConfig(thread_id="t"))
    # The step's tasks: "other" (routed by an edge) first, then the three Sends.
    assert (paused.interrupted, paused.interrupt_node, seen) == (True, "other" if "other" in listed else "worker", [])

    engine.resume("t", "go")
    assert seen == [("other", None, "go" if "other" in listed else None)] + [("worker", i, "go") for i in (1, 2, 3)]


def test_each_send_to_a_subgraph_node_gets_a_nested_thread_of_its_own():
    seen = []

    def work(name, input):
        item, resume = input.state.get("item"), input.ctx.resume_value
        seen.append((input.ctx.thread_id, item, resume))
        if item == 2 and resume is None:
            raise tv.NodeInterrupt("approve?", {"asked_in": input.ctx.thread_id})
        return [tv.ChannelWrite("answer", resume)]

    channels = {**CHANNELS, "item": {}}
    inner = {"channels": channels, "nodes": {"work": {"type": node_type(work)}},
             "edges": [{"from": "__start__", "to": "work"}, {"from": "work", "to": "__end__"}]}
    fan = node_type(lambda name, input: [tv.Send("sub", {"item": i}) for i in (1, 2)])
    engine = compile_graph({"channels": channels, "nodes": {"fan": {"type": fan}, "sub": subgraph(inner)},
                            "edges": [{"from": "__start__", "to": "fan"}]}, tv.InMemoryCheckpointStore())

    paused = engine.run(tv.RunConfig(thread_id="t"))
    assert paused.interrupt_value == {"asked_in": "t/sub:task-1"}
    assert seen == [("t/sub", 1, None), ("t/sub:task-1", 2, None)]
    assert engine.get_state("t")["subgraph"]["thread_id"] == "t/sub:task-1"
    assert engine.get_state("t/sub")["next"] == [] and engine.get_state("t/sub:task-1")["next"] == ["work"]
    # The two nested histories do not interleave.
    items = {thread: {c.channel_values.get("item") for c in engine.get_state_history(thread)}
             for thread in ("t/sub", "t/sub:task-1")}
    assert items == {"t/sub": {1}, "t/sub:task-1": {2}}

    engine.fork("t", "f")
    assert innermost(engine.get_state("f"))["thread_id"] == "f/sub:task-1"
    seen.clear()
    assert engine.resume("f", "fork").output["answer"] == "fork"
    assert engine.resume("t", "yes").output["answer"] == "yes"
    # Only the paused task ran again, each time in its own nested thread.
    assert seen == [("f/sub:task-1", 2, "fork"), ("t/sub:task-1", 2, "yes")]
