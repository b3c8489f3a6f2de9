"""Graph engines whose llm_call nodes are answered through a runtime interposition
controller: one dispatch receipt per model call, a resume in another process that never
re-sends a settled dispatch, hooks that compose with the controller, and None restoring
direct calls."""

import json
import pathlib
import sqlite3
import subprocess
import sys

import pytest

import tovaline as tv
from agents.agent_helpers import RecordingTool, ScriptedProvider, agent, reply
from interposition_helpers import CountingProvider, RecordingDispatchStore, empty_epoch

AGENT = {
    "channels": {"messages": {"reducer": "append", "default": []}},
    "nodes": {"agent": {"type": "llm_call"}},
    "edges": [{"from": "__start__", "to": "agent"}, {"from": "agent", "to": "__end__"}],
}


def ask(text, thread="t"):
    return tv.RunConfig(thread_id=thread, input={"messages": [{"role": "user", "content": text}]})


def engine_over(provider):
    return tv.GraphEngine.compile(AGENT, tv.NodeContext(provider=provider, model="m"), tv.InMemoryCheckpointStore())


def rows(db, table):
    with sqlite3.connect(db) as connection:
        return connection.execute(f"SELECT * FROM tovaline_dispatch_{table}").fetchall()


def test_a_run_paused_at_the_gate_resumes_in_another_process_without_resending(tmp_path):
    script = pathlib.Path(__file__).with_name("interposed_run.py")
    db = str(tmp_path / "runtime.db")

    def process(mode):
        done = subprocess.run([sys.executable, str(script), mode, db], capture_output=True, text=True, timeout=100)
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout)

    paused = process("run")
    assert paused["asked"] == ["first"] and paused["interrupted"]
    done = process("resume")
    assert done["asked"] == ["second"] and not done["interrupted"] and done["last"] == "finished"

    # Read back here, a process that wrote none of it: one receipt and one outcome per model call.
    receipts, outcomes = rows(db, "receipts"), rows(db, "outcomes")
    assert len(receipts) == 2 and {r[0] for r in receipts} == {o[0] for o in outcomes}
    states = [tv.ProviderDispatchOutcomeReceipt.parse(o[2]).state for o in outcomes]
    assert states == [tv.ProviderDispatchState.Succeeded] * 2
    assert all(r[0].startswith("run-call:t:") and ":agent:" in r[0] for r in receipts)


def test_interposition_on_an_engine_and_none_restoring_direct_calls():
    contexts, dispatches = tv.InMemoryContextStore(), RecordingDispatchStore()
    provider = CountingProvider("answered")
    engine = engine_over(provider)
    ctrl = tv.RuntimeInterpositionController(provider, contexts, dispatches, "binding-1")
    engine.set_runtime_interposition(ctrl)

    with pytest.raises(RuntimeError, match="not active"):
        engine.run(ask("hello", "inactive"))
    assert provider.requests == []

    ctrl.activate("owner-1", empty_epoch(contexts))
    assert engine.run(ask("hello")).output["messages"][-1]["content"] == "answered"
    assert len(dispatches.receipts) == 1 and len(provider.requests) == 1

    engine.set_runtime_interposition(None)
    engine.run(ask("again", "direct"))
    assert len(dispatches.receipts) == 1 and len(provider.requests) == 2


def test_engine_hooks_wrap_the_controller_and_both_see_each_call():
    contexts, dispatches = tv.InMemoryContextStore(), RecordingDispatchStore()
    provider = CountingProvider("answered")
    engine = engine_over(provider)
    ctrl = tv.RuntimeInterpositionController(provider, contexts, dispatches, "binding-1")
    ctrl.activate("owner-1", empty_epoch(contexts))
    seen = []
    data = tv.HookDefinitionData()
    data.definition_id = data.target_id = "watch"
    data.phase = tv.HookPhase.AfterProviderResponse
    engine.set_hook_runtime(tv.create_hook_runtime(
        [tv.HookDefinition.create(data)], {"watch": lambda mapped, kind, event: seen.append(event["message"]["content"])}))
    engine.set_runtime_interposition(ctrl)  # installed after the hooks, and neither replaces the other

    engine.run(ask("hello"))
    assert seen == ["answered"] and len(dispatches.receipts) == 1


def strict_profile(tmp_path, provider, phases, callback, template=None):
    """An active strict profile over SQLite stores in one file; its hooks at `phases` call `callback`."""
    db = str(tmp_path / "runtime.db")
    contexts = tv.SQLiteContextStore(db)
    defs = []
    for phase in phases:
        data = tv.HookDefinitionData()
        data.definition_id = data.target_id = phase.name
        data.phase = phase
        if template is not None:
            data.input_mapper.kind = tv.HookInputMapperKind.Template
            data.input_mapper.value_template = template
        defs.append(tv.HookDefinition.create(data))
    hooks = tv.create_hook_runtime(defs, {d.data.target_id: callback for d in defs})
    profile = tv.StrictRuntimeProfile(provider, contexts, tv.SQLiteProviderDispatchReceiptStore(db), hooks, "binding-1",
                                      10_000)
    profile.activate("owner-1", empty_epoch(contexts, strict=True))
    return db, profile


def test_a_strict_profile_attached_to_an_engine(tmp_path):
    seen = []
    provider = CountingProvider("strict answer")
    db, profile = strict_profile(tmp_path, provider, (tv.HookPhase.BeforeProviderRequest, tv.HookPhase.MessageAdmitted),
                                 lambda mapped, kind, event: seen.append((kind, *mapped)),
                                 template=["${owner_scope}", "${run_id}"])
    engine = engine_over(provider)
    profile.attach(engine)
    del profile

    assert engine.run(ask("hello"), tv.RunMetadata(run_id="run-7")).output["messages"][-1]["content"] == "strict answer"
    # Each hook once: the model-call hook fires in the controller, not again in the
    # engine, and names the run like the run's own events do.
    (admitted, kind_a, run_a), (before, kind_b, run_b) = seen
    assert (admitted, before) == ("message.admitted", "provider.before_request")
    assert (kind_a, run_a) == ("", "run-7") and (kind_b, run_b) == ("owner-1", "run-7")
    assert len(rows(db, "receipts")) == 1 and len(rows(db, "outcomes")) == 1

    # Once the profile's controller no longer answers the model calls, directly
    # or through a controller without hooks, the engine fires the hooks itself:
    # taking the controller away never silences them.
    for interposition in (None, "other"):
        seen.clear()
        if interposition == "other":
            other_store = tv.InMemoryContextStore()
            other = tv.RuntimeInterpositionController(provider, other_store, RecordingDispatchStore(), "binding-2")
            other.activate("owner-2", empty_epoch(other_store))
            engine.set_runtime_interposition(other)
        else:
            engine.set_runtime_interposition(None)
        engine.run(ask("again", f"t-{interposition}"), tv.RunMetadata(run_id="run-8"))
        assert [kind for kind, *_ in seen] == ["message.admitted", "provider.before_request"]


def test_a_strict_profile_attached_to_an_engine_keeps_its_hooks(tmp_path):
    """The engine's own hook runtime comes and goes beside the profile's hooks: replacing it
    or setting None used to leave the controller firing the model hooks while the tools ran
    without the profile's."""
    fired = []
    provider = ScriptedProvider(*[turn for _ in range(3) for turn in (reply(calls=[("c1", "rm", "{}")]), reply("done"))])
    _, profile = strict_profile(tmp_path, provider, (tv.HookPhase.BeforeProviderRequest, tv.HookPhase.BeforeToolExecution),
                                lambda mapped, kind, event: fired.append(kind))
    tool = RecordingTool("rm")
    engine = agent(provider, [tool], store=tv.InMemoryCheckpointStore())
    profile.attach(engine)
    data = tv.HookDefinitionData()
    data.definition_id = data.target_id = "other"
    data.phase = tv.HookPhase.BeforeToolExecution
    other = tv.create_hook_runtime([tv.HookDefinition.create(data)], {"other": lambda mapped, kind, event: fired.append("other")})

    profile_hooks = ["provider.before_request", "tool.before_execution", "provider.before_request"]
    for thread, engine_runtime, expected in (
            ("t1", other, ["provider.before_request", "tool.before_execution", "other", "provider.before_request"]),
            ("t2", None, profile_hooks),
            ("t3", other, ["provider.before_request", "tool.before_execution", "other", "provider.before_request"])):
        engine.set_hook_runtime(engine_runtime)
        fired.clear()
        engine.run(ask("clean", thread))
        assert fired == expected, engine_runtime
    assert len(tool.calls) == 3


def test_the_intent_classifier_asks_the_controller_too():
    contexts, dispatches = tv.InMemoryContextStore(), RecordingDispatchStore()
    provider = CountingProvider("billing")
    definition = {
        "channels": {"messages": {"reducer": "append", "default": []}, "route": {}},
        "nodes": {"classify": {"type": "intent_classifier", "config": {"labels": ["billing", "support"]}},
                  "billing": {"type": "llm_call"}, "support": {"type": "llm_call"}},
        "edges": [{"from": "__start__", "to": "classify"},
                  {"from": "classify", "condition": "route_channel", "routes": {"billing": "billing", "support": "support"}},
                  {"from": "billing", "to": "__end__"}, {"from": "support", "to": "__end__"}],
    }
    engine = tv.GraphEngine.compile(definition, tv.NodeContext(provider=provider, model="m"))
    ctrl = tv.RuntimeInterpositionController(provider, contexts, dispatches, "binding-1")
    ctrl.activate("owner-1", empty_epoch(contexts))
    engine.set_runtime_interposition(ctrl)

    assert engine.run(ask("my invoice")).execution_trace == ["classify", "billing"]
    assert sorted(d.split(":")[3] for d in dispatches.receipts) == ["billing", "classify"]


class FanOut(tv.GraphNode):
    """Starts the agent twice in one step with the same input."""

    def run(self, input):
        return [tv.Send("agent", {}), tv.Send("agent", {})]


# A subgraph's tasks each write back their nested run's messages in place of the channel's: one answer is kept.
@pytest.mark.parametrize("agent_node, kept", [({"type": "llm_call"}, 2), ({"type": "subgraph", "config": {"graph": AGENT}}, 1)],
                         ids=["model", "subgraph"])
def test_one_node_sent_twice_in_a_step_with_the_same_request_makes_two_dispatches(agent_node, kept):
    tv.NodeFactory.register_type("interposition_fan_out", lambda name, config, ctx: FanOut())
    graph = {
        "channels": {"messages": {"reducer": "append", "default": []}},
        "nodes": {"fan": {"type": "interposition_fan_out"}, "agent": agent_node},
        "edges": [{"from": "__start__", "to": "fan"}, {"from": "agent", "to": "__end__"}],
    }
    contexts, dispatches = tv.InMemoryContextStore(), RecordingDispatchStore()
    provider = CountingProvider("answered")
    engine = tv.GraphEngine.compile(graph, tv.NodeContext(provider=provider, model="m"), tv.InMemoryCheckpointStore())
    ctrl = tv.RuntimeInterpositionController(provider, contexts, dispatches, "binding-1")
    ctrl.activate("owner-1", empty_epoch(contexts))
    engine.set_runtime_interposition(ctrl)

    output = engine.run(ask("hello")).output
    assert [m["content"] for m in output["messages"]] == ["hello"] + ["answered"] * kept
    assert len(provider.requests) == 2 and len(dispatches.receipts) == 2
