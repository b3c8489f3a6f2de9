"""Model and tool hooks name the run they act in: its owner scope and run id, as run-level hooks do."""

import threading

import pytest

import tovaline as tv
from agents.agent_helpers import AGENT, RecordingTool, agent, ask, reply

TOOL_AND_MODEL_PHASES = ["BeforeProviderRequest", "AfterProviderResponse", "BeforeToolExecution", "AfterToolExecution"]
FIELDS = {"OwnerScope": ("tenant-a", "tenant-b"), "RunId": ("run-a", "run-b")}


class ToolThenDone(tv.Provider):
    """Asks for one `lookup` call, then answers "done" once the tool has replied; records every request."""

    def __init__(self):
        super().__init__()
        self.requests = 0

    def get_name(self):
        return "tool-then-done"

    def complete(self, params):
        self.requests += 1
        if params.messages[-1].role == "tool":
            return reply("done")
        return reply(calls=[("c1", "lookup", '{"q": "tea"}')])


def definition(definition_id, phase, field=None, value=None):
    data = tv.HookDefinitionData()
    data.definition_id = data.target_id = definition_id
    data.phase = getattr(tv.HookPhase, phase)
    data.input_mapper.kind = tv.HookInputMapperKind.Template
    data.input_mapper.value_template = {"scope": "${owner_scope}", "run": "${run_id}"}
    if field is not None:
        data.predicate.kind = tv.HookPredicateKind.Equals
        data.predicate.field = getattr(tv.RuntimeEventField, field)
        data.predicate.value = value
    return tv.HookDefinition.create(data)


def metadata(field, value):
    meta = tv.RunMetadata(owner_scope="tenant-?", run_id="run-?")
    setattr(meta, "owner_scope" if field == "OwnerScope" else "run_id", value)
    return meta


def refuse(*_):
    raise PermissionError("not for this owner")


NESTED = {
    "channels": {"messages": {"reducer": "append", "default": []}},
    "nodes": {"outer": {"type": "subgraph", "config": {"graph": AGENT}}},
    "edges": [{"from": "__start__", "to": "outer"}, {"from": "outer", "to": "__end__"}],
}


@pytest.mark.parametrize("nested", [False, True], ids=["graph", "subgraph"])
@pytest.mark.parametrize("field", FIELDS)
@pytest.mark.parametrize("phase", TOOL_AND_MODEL_PHASES)
def test_a_scoped_blocking_hook_blocks_its_run_and_no_other(phase, field, nested):
    matching, other = FIELDS[field]
    provider, tool = ToolThenDone(), RecordingTool("lookup")
    engine = agent(provider, [tool], definition=NESTED if nested else AGENT)
    engine.set_hook_runtime(tv.create_hook_runtime([definition("guard", phase, field, matching)], {"guard": refuse}))

    result = engine.run(ask("find tea", thread="other"), metadata(field, other))
    assert result.output["messages"][-1]["content"] == "done"
    assert tool.calls == [{"q": "tea"}] and provider.requests == 2

    with pytest.raises(tv.HookBoundaryBlocked, match=f"lifecycle hook 'guard' blocked {phase}"):
        engine.run(ask("find tea", thread="matching"), metadata(field, matching))
    # Before a call, the block keeps it from happening; after it, the run stops there.
    expected_requests, expected_tool_calls = {
        "BeforeProviderRequest": (2, 1),
        "AfterProviderResponse": (3, 1),
        "BeforeToolExecution": (3, 1),
        "AfterToolExecution": (3, 2),
    }[phase]
    assert provider.requests == expected_requests and len(tool.calls) == expected_tool_calls


def test_concurrent_runs_each_see_their_own_owner_and_run_id():
    seen = []
    lock = threading.Lock()

    def record(mapped_input, event_type, event_data):
        with lock:
            seen.append((event_type, event_data.get("thread_id"), mapped_input))

    phases = TOOL_AND_MODEL_PHASES + ["CheckpointPublished"]
    runtime = tv.create_hook_runtime([definition(p, p) for p in phases], {p: record for p in phases})
    engine = agent(ToolThenDone(), [RecordingTool("lookup")], definition=NESTED, store=tv.InMemoryCheckpointStore())
    engine.set_hook_runtime(runtime)
    engine.set_worker_count(4)
    errors = []

    def run(i):
        try:
            engine.run(ask("go", thread=f"t{i}"), tv.RunMetadata(owner_scope=f"owner-{i}", run_id=f"run-{i}"))
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert errors == []
    by_run = {}
    for event_type, thread_id, owner in seen:
        i = owner["run"].removeprefix("run-")
        assert owner["scope"] == f"owner-{i}"
        if thread_id is not None:  # the run's own thread, or its nested run's inside it
            assert thread_id.split("/")[0] == f"t{i}"
        by_run.setdefault(i, []).append((event_type, thread_id))
    assert sorted(by_run) == [str(i) for i in range(8)]
    for i, events in by_run.items():
        calls = sorted(e for e, _ in events if e != "checkpoint.published")
        assert calls == sorted(["provider.before_request", "provider.after_response"] * 2
                               + ["tool.before_execution", "tool.after_execution"])
        assert (("checkpoint.published", f"t{i}/outer") in events) and (("checkpoint.published", f"t{i}") in events)
