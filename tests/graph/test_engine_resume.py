"""Pausing for a human and resuming: resume, resume_from, pending writes."""

import asyncio
import json
import pathlib
import subprocess
import sys

import pytest

import tovaline as tv
from engine_helpers import compile_graph, node_type


def definition(nodes, edges, channels=None, **extra):
    return {
        "channels": channels or {"log": {"reducer": "append", "default": []}, "answer": {}},
        "nodes": {name: {"type": kind} for name, kind in nodes.items()},
        "edges": [{"from": a, "to": b} for a, b in edges],
        **extra,
    }


class Asker:
    """A node type that pauses on its first call in a thread and writes the answer on the next."""

    def __init__(self, reason="approve?", value=None):
        self.seen = []  # ctx.resume_value of every call
        self.threads = set()
        self.reason, self.value = reason, value
        self.type = node_type(self.run)

    def run(self, name, input):
        self.seen.append(input.ctx.resume_value)
        if input.ctx.thread_id not in self.threads:
            self.threads.add(input.ctx.thread_id)
            raise tv.NodeInterrupt(self.reason, self.value)
        return [tv.ChannelWrite("answer", input.ctx.resume_value), tv.ChannelWrite("log", name)]


class Recorder:
    """A node type that logs its name and remembers the resume value it saw."""

    def __init__(self):
        self.seen = []
        self.type = node_type(self.run)

    def run(self, name, input):
        self.seen.append((name, input.ctx.resume_value))
        return [tv.ChannelWrite("log", name)]


@pytest.mark.parametrize("answer", ["yes", {"approved": True, "amount": 3}, None])
def test_node_interrupt_then_resume_gives_the_answer_to_that_task_only(answer):
    ask, rec = Asker("approve?", {"amount": 3}), Recorder()
    engine = compile_graph(
        definition({"ask": ask.type, "after": rec.type}, [("__start__", "ask"), ("ask", "after"), ("after", "__end__")]),
        tv.InMemoryCheckpointStore(),
    )
    paused = engine.run(tv.RunConfig(thread_id="t"))
    assert (paused.interrupted, paused.interrupt_node, paused.interrupt_value) == (True, "ask", {"amount": 3})
    assert engine.get_state_history("t")[0].interrupt_phase == tv.CheckpointPhase.NodeInterrupt
    assert paused.checkpoint_id == engine.get_state_history("t")[0].id

    done = engine.resume("t", answer)
    assert not done.interrupted
    assert done.output["answer"] == answer
    assert done.output["log"] == ["ask", "after"]
    assert done.execution_trace == ["ask", "after"]
    assert ask.seen == [None, answer]
    assert rec.seen == [("after", None)]  # a later node never sees the answer


@pytest.mark.parametrize("where, trace_before, trace_after", [
    ("interrupt_before", ["a"], ["b", "c"]),
    ("interrupt_after", ["a", "b"], ["c"]),
])
def test_interrupt_before_and_after_resume_where_they_paused(where, trace_before, trace_after):
    rec = Recorder()
    engine = compile_graph(
        definition({n: rec.type for n in "abc"}, [("__start__", "a"), ("a", "b"), ("b", "c"), ("c", "__end__")],
                   **{where: ["b"]}),
        tv.InMemoryCheckpointStore(),
    )
    paused = engine.run(tv.RunConfig(thread_id="t"))
    assert (paused.interrupted, paused.interrupt_node, paused.execution_trace) == (True, "b", trace_before)
    done = engine.resume("t", "go")
    assert not done.interrupted
    assert done.execution_trace == trace_after
    assert done.output["log"] == ["a", "b", "c"]
    # Only a node that paused before running is handed the answer.
    expected = {"b": "go"} if where == "interrupt_before" else {}
    assert {name: value for name, value in rec.seen if value is not None} == expected


def test_the_answer_becomes_a_user_turn_in_a_messages_channel():
    ask = Asker()
    channels = {"messages": {"reducer": "append", "default": []}, "answer": {}, "log": {"reducer": "append"}}
    engine = compile_graph(
        definition({"ask": ask.type}, [("__start__", "ask"), ("ask", "__end__")], channels=channels),
        tv.InMemoryCheckpointStore(),
    )
    engine.run(tv.RunConfig(thread_id="t", input={"messages": [{"role": "user", "content": "pay 3"}]}))
    done = engine.resume("t", {"ok": 1})
    assert done.output["messages"] == [
        {"role": "user", "content": "pay 3"},
        {"role": "user", "content": '{"ok":1}'},
    ]
    # No answer, no turn.
    engine.run(tv.RunConfig(thread_id="u"))
    assert engine.resume("u").output["messages"] == []


@pytest.mark.parametrize("fan_out", ["edges", "sends"])
@pytest.mark.parametrize("pause", ["interrupt", "failure"])
def test_finished_siblings_are_not_run_again_on_resume(fan_out, pause):
    runs = {}
    first = {"done": False}

    def work(name, input):
        item = input.state.get("item") if fan_out == "sends" else name
        runs[item] = runs.get(item, 0) + 1
        if item in ("b", 2) and not first["done"]:
            first["done"] = True
            if pause == "interrupt":
                raise tv.NodeInterrupt("which?", item)
            raise ValueError("flaky")
        return [tv.ChannelWrite("log", [{"item": item, "answer": input.ctx.resume_value}])]

    def fan(name, input):
        return [tv.Send("worker", {"item": i}) for i in (1, 2, 3)]

    worker = node_type(work)
    if fan_out == "edges":
        graph = definition({"a": worker, "b": worker, "c": worker},
                           [("__start__", "a"), ("__start__", "b"), ("__start__", "c")])
    else:
        graph = definition({"fan": node_type(fan), "worker": worker}, [("__start__", "fan")])
    engine = compile_graph(graph, tv.InMemoryCheckpointStore())

    if pause == "interrupt":
        assert engine.run(tv.RunConfig(thread_id="t")).interrupted
    else:
        with pytest.raises(ValueError, match="flaky"):
            engine.run(tv.RunConfig(thread_id="t"))
    done = engine.resume("t", "B")

    items = ["a", "b", "c"] if fan_out == "edges" else [1, 2, 3]
    assert runs == {items[0]: 1, items[1]: 2, items[2]: 1}
    answer = "B" if pause == "interrupt" else None  # only a paused task gets the answer
    # The trace lists the step's tasks, those taken from pending writes included.
    assert done.execution_trace == (items if fan_out == "edges" else ["worker"] * 3)
    assert done.output["log"] == [
        {"item": items[0], "answer": None}, {"item": items[1], "answer": answer}, {"item": items[2], "answer": None},
    ]


def ask_until_answered(name, input):
    """Pauses whenever it runs without an answer, as a human gate does."""
    if input.ctx.resume_value is None:
        raise tv.NodeInterrupt(name + "?", None)
    return [tv.ChannelWrite("answer", input.ctx.resume_value)]


def two_question_engine():
    question = node_type(ask_until_answered)
    channels = {"answer": {"reducer": "append", "default": []}}
    engine = compile_graph(
        definition({"q1": question, "q2": question},
                   [("__start__", "q1"), ("q1", "q2"), ("q2", "__end__")], channels=channels),
        tv.InMemoryCheckpointStore(),
    )
    return engine


def test_resume_from_an_older_checkpoint_branches_history():
    engine = two_question_engine()
    at_q1 = engine.run(tv.RunConfig(thread_id="t")).checkpoint_id
    at_q2 = engine.resume("t", "one").checkpoint_id
    assert engine.resume("t", "two").output["answer"] == ["one", "two"]

    # Back to the first question: the thread continues from there, not from its end.
    again = engine.resume_from(tv.RunConfig(thread_id="t"), at_q1, "uno")
    assert (again.interrupted, again.interrupt_node, again.output["answer"]) == (True, "q2", ["uno"])
    parents = {c.id: c.parent_id for c in engine.get_state_history("t")}
    lineage = [again.checkpoint_id]
    while parents.get(lineage[-1]):
        lineage.append(parents[lineage[-1]])
    assert at_q1 in lineage and at_q2 not in lineage  # a branch from the chosen checkpoint
    assert engine.resume("t", "dos").output["answer"] == ["uno", "dos"]

    # The older pause at q2, on the first branch, is still exactly where it was.
    assert engine.resume_from(tv.RunConfig(thread_id="t"), at_q2, "zwei").output["answer"] == ["one", "zwei"]


async def awaited(start, *args):
    return await start(*args)


def test_resume_errors():
    engine = two_question_engine()
    with pytest.raises(RuntimeError, match="resume: thread 'nobody' has no checkpoint to resume") as missing:
        engine.resume("nobody", "x")
    assert not isinstance(missing.value, tv.NotInterruptedError)  # nothing to resume, rather than a pause answered
    engine.run(tv.RunConfig(thread_id="t"))
    engine.resume("t", "one")
    engine.resume("t", "two")
    with pytest.raises(tv.NotInterruptedError, match="resume: thread 't' is not interrupted") as refused:
        engine.resume("t", "three")
    assert refused.value.thread_id == "t" and isinstance(refused.value, RuntimeError)
    with pytest.raises(tv.NotInterruptedError, match="resume: thread 't' is not interrupted: its latest checkpoint "
                                                     "has no work left$"):
        asyncio.run(awaited(engine.resume_async, "t", "three"))

    engine.run(tv.RunConfig(thread_id="other"))
    foreign = engine.get_state_history("other")[0].id
    with pytest.raises(RuntimeError, match="resume_from: thread 't' has no checkpoint '"):
        engine.resume_from(tv.RunConfig(thread_id="t"), foreign)
    with pytest.raises(RuntimeError, match="has no checkpoint 'missing'"):
        engine.resume_from(tv.RunConfig(thread_id="t"), "missing")
    with pytest.raises(ValueError, match="checkpoint id is empty"):
        engine.resume_from(tv.RunConfig(thread_id="t"), "")
    with pytest.raises(TypeError):
        engine.resume_from(None, foreign)

    bare = compile_graph(definition({"q": Asker().type}, [("__start__", "q")]))
    with pytest.raises(RuntimeError, match="no checkpoint store is installed"):
        bare.resume("t")


def test_resume_from_takes_metadata_and_applies_config_input():
    ask = Asker()
    engine = compile_graph(definition({"ask": ask.type}, [("__start__", "ask")]), tv.InMemoryCheckpointStore())
    at = engine.run(tv.RunConfig(thread_id="t")).checkpoint_id
    token = tv.CancelToken()
    metadata = tv.RunMetadata()
    metadata.budget_cancel_token = token
    token.cancel()
    with pytest.raises(RuntimeError, match="cancelled by its budget token"):
        engine.resume_from(tv.RunConfig(thread_id="t"), at, "x", metadata)
    done = engine.resume_from(tv.RunConfig(thread_id="t", input={"log": ["extra"]}), at, "x", None)
    assert done.output["log"] == ["extra", "ask"]
    with pytest.raises(RuntimeError, match="Unable to cast"):
        engine.resume_from(tv.RunConfig(thread_id="t"), at, "x", "not metadata")


def test_a_second_process_resumes_from_a_shared_sqlite_file(tmp_path):
    script = pathlib.Path(__file__).with_name("resume_process.py")
    db, log = str(tmp_path / "threads.db"), tmp_path / "a_runs.txt"

    def process(mode, *answer):
        done = subprocess.run([sys.executable, str(script), mode, db, str(log), *answer],
                              capture_output=True, text=True, timeout=100)
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout)

    paused = process("run")
    assert (paused["interrupted"], paused["interrupt_node"], paused["interrupt_value"]) == (True, "b", {"amount": 3})
    done = process("resume", json.dumps({"ok": True}))
    assert done["interrupted"] is False
    assert done["log"] == ["a", {"b": {"ok": True}}]
    assert log.read_text() == "a\n"  # the sibling ran once, in the first process
