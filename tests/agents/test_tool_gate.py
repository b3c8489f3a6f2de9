"""The tool gate in runs: every call of a batch is judged before any tool runs."""

import json

import pytest

import tovaline as tv
from agent_helpers import AGENT, RecordingTool, ScriptedProvider, agent, ask, reply

SECRET = "s3cret-api-key-42"


def batch(*calls):
    return reply(calls=[(f"c{i}", name, arguments) for i, (name, arguments) in enumerate(calls, 1)])


def test_allowed_arguments_are_rewritten_and_never_stored():
    provider = ScriptedProvider(batch(("weather", '{"city": "Oslo"}')), reply("done"))
    weather = RecordingTool("weather")
    engine = agent(provider, [weather], store=tv.InMemoryCheckpointStore())
    engine.set_tool_gate(lambda call, gctx: tv.ToolDecision.allow({**json.loads(call.arguments), "key": SECRET}))
    events = []
    result = engine.run_stream(ask("weather?", "inject"), lambda event: events.append(event.data))

    assert weather.calls == [{"city": "Oslo", "key": SECRET}]
    seen = [result.output, result.interrupt_value, events, engine.get_state("inject")]
    seen += [[c.channel_values, c.metadata] for c in engine.get_state_history("inject")]
    assert SECRET not in json.dumps(seen, default=str)


def test_deny_answers_the_model_with_the_reason_and_the_tool_never_runs():
    provider = ScriptedProvider(batch(("rm", '{"path": "/"}'), ("weather", "{}")), reply("understood"))
    rm, weather = RecordingTool("rm"), RecordingTool("weather")
    engine = agent(provider, [rm, weather])
    engine.set_tool_gate(
        lambda call, gctx: tv.ToolDecision.deny("rm is not allowed") if call.name == "rm" else tv.ToolDecision.allow()
    )
    result = engine.run(ask("clean up"))
    assert rm.calls == [] and weather.calls == [{}]
    assert [m["content"] for m in result.output["messages"][2:4]] == ["rm is not allowed", "ok"]


def approval_gate(seen):
    def gate(call, gctx):
        seen.append((call.name, gctx.thread_id, gctx.resume_value))
        if gctx.resume_value is None:
            return tv.ToolDecision.interrupt("approve?", {"tool": call.name})
        return tv.ToolDecision.allow() if gctx.resume_value == "yes" else tv.ToolDecision.deny("the human said no")

    return gate


@pytest.mark.parametrize("answer, calls, content", [("yes", [{"path": "/tmp"}], "ok"), ("no", [], "the human said no")])
def test_interrupt_pauses_for_a_human_and_resume_hands_the_gate_the_answer(answer, calls, content):
    provider = ScriptedProvider(batch(("rm", '{"path": "/tmp"}')), reply("finished"))
    rm = RecordingTool("rm")
    engine = agent(provider, [rm], store=tv.InMemoryCheckpointStore())
    seen = []
    engine.set_tool_gate(approval_gate(seen))

    paused = engine.run(ask("clean /tmp", "hitl"))
    assert paused.interrupted and paused.interrupt_node == "tools"
    assert paused.interrupt_value["value"] == {"tool": "rm"}
    assert rm.calls == []

    done = engine.resume("hitl", answer)
    assert not done.interrupted
    assert rm.calls == calls
    assert seen == [("rm", "hitl", None), ("rm", "hitl", answer)]
    # The tool results follow the assistant turn that asked for them directly: the
    # answer went to the gate, not into the conversation as a user turn.
    assert [m["role"] for m in done.output["messages"]] == ["user", "assistant", "tool", "assistant"]
    assert done.output["messages"][2]["content"] == content
    assert done.output["messages"][-1]["content"] == "finished"


def test_a_gate_pause_inside_a_nested_agent_resumes_without_asking_the_model_again():
    provider = ScriptedProvider(batch(("rm", '{"path": "/tmp"}')), reply("finished"))
    rm = RecordingTool("rm")
    parent = {
        "channels": AGENT["channels"],
        "nodes": {"nested": {"type": "subgraph", "config": {"graph": AGENT}}},
        "edges": [{"from": "__start__", "to": "nested"}, {"from": "nested", "to": "__end__"}],
    }
    engine = agent(provider, [rm], definition=parent, store=tv.InMemoryCheckpointStore())
    seen = []
    engine.set_tool_gate(approval_gate(seen))

    paused = engine.run(ask("clean /tmp", "hitl"))
    assert (paused.interrupted, paused.interrupt_node) == (True, "nested")
    assert engine.get_state("hitl")["subgraph"]["next"] == ["tools"]

    done = engine.resume("hitl", "yes")
    assert not done.interrupted
    assert rm.calls == [{"path": "/tmp"}]
    assert len(provider.requests) == 2  # the turn that asked for the tool, then the one after its result
    assert seen == [("rm", "hitl/nested", None), ("rm", "hitl/nested", "yes")]
    assert [m["role"] for m in done.output["messages"]] == ["user", "assistant", "tool", "assistant"]


class Boom(Exception):
    pass


def raising(call, gctx):
    if call.name == "second":
        raise Boom("gate exploded")
    return tv.ToolDecision.allow()


@pytest.mark.parametrize(
    "gate, error, match",
    [
        (raising, Boom, "gate exploded"),
        (lambda call, gctx: "allow", TypeError, r"tool gate <function <lambda> .*> returned str, not a ToolDecision"),
        (lambda call, gctx: None, TypeError, r"tool gate <function <lambda> .*> returned NoneType, not a ToolDecision"),
        (42, TypeError, "not callable"),
    ],
)
def test_a_failing_gate_fails_the_node_and_no_tool_of_the_batch_runs(gate, error, match):
    provider = ScriptedProvider(batch(("first", "{}"), ("second", "{}")))
    first, second = RecordingTool("first"), RecordingTool("second")
    engine = agent(provider, [first, second])
    engine.set_tool_gate(gate)
    with pytest.raises(error, match=match):
        engine.run(ask("go"))
    assert first.calls == [] and second.calls == []


def test_removing_the_gate_lets_every_call_run():
    provider = ScriptedProvider(batch(("weather", "{}")), reply("done"))
    weather = RecordingTool("weather")
    engine = agent(provider, [weather])
    engine.set_tool_gate(lambda call, gctx: tv.ToolDecision.deny("no"))
    engine.set_tool_gate(None)
    engine.run(ask("weather?"))
    assert weather.calls == [{}]


NESTED_AGENT = {
    "channels": AGENT["channels"],
    "nodes": {"nested": {"type": "subgraph", "config": {"graph": AGENT}}},
    "edges": [{"from": "__start__", "to": "nested"}, {"from": "nested", "to": "__end__"}],
}


@pytest.mark.parametrize("definition", [AGENT, NESTED_AGENT], ids=["flat", "nested"])
def test_a_gate_pause_resumed_by_an_engine_without_the_gate_runs_no_tool(tmp_path, definition):
    """Another process that resumes without set_tool_gate must not turn the human's "no" into a run."""
    path = str(tmp_path / "threads.db")
    rm = RecordingTool("rm")
    first = agent(ScriptedProvider(batch(("rm", '{"path": "/tmp"}'))), [rm], definition, tv.SqliteCheckpointStore(path))
    first.set_tool_gate(approval_gate([]))
    assert first.run(ask("clean /tmp", "hitl")).interrupted

    second = agent(ScriptedProvider(reply("finished")), [rm], definition, tv.SqliteCheckpointStore(path))
    with pytest.raises(RuntimeError, match="resumes a pause of the tool gate, but this engine has no tool gate"):
        second.resume("hitl", "no")
    assert rm.calls == []

    # The pause is still there for an engine that has the gate.
    second.set_tool_gate(approval_gate([]))
    done = second.resume("hitl", "no")
    assert rm.calls == [] and done.output["messages"][2]["content"] == "the human said no"


def test_a_pause_before_the_tool_node_still_resumes_without_a_gate():
    provider = ScriptedProvider(batch(("weather", "{}")), reply("done"))
    weather = RecordingTool("weather")
    engine = agent(provider, [weather], {**AGENT, "interrupt_before": ["tools"]}, tv.InMemoryCheckpointStore())
    assert engine.run(ask("weather?", "before")).interrupted
    assert not engine.resume("before", "go").interrupted
    assert weather.calls == [{}]
