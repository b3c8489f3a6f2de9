"""create_hook_runtime and hooks firing from compiled graphs."""

import gc
import subprocess
import sys
import threading
import weakref

import pytest

import tovaline as tv
from agents.agent_helpers import RecordingTool, ScriptedProvider, agent, ask, reply


def hook(definition_id, phase, target=None, priority=0, delivery=None, failure_mode=None, pointer="", when=None):
    """A definition of `phase` whose input is the event data at `pointer`; `when` is (pointer, value) to match."""
    data = tv.HookDefinitionData()
    data.definition_id = definition_id
    data.target_id = target or definition_id
    data.phase = phase
    data.priority = priority
    if delivery is not None:
        data.delivery = delivery
    if failure_mode is not None:
        data.failure_mode = failure_mode
    data.input_mapper.json_pointer = pointer
    if when is not None:
        data.predicate.kind = tv.HookPredicateKind.Equals
        data.predicate.field = tv.RuntimeEventField.DataPointer
        data.predicate.pointer, data.predicate.value = when
    return tv.HookDefinition.create(data)


class Recorder:
    """Callbacks that record (target, input, event type, event data)."""

    def __init__(self):
        self.calls = []
        self.lock = threading.Lock()

    def __call__(self, target):
        def callback(mapped_input, event_type, event_data):
            with self.lock:
                self.calls.append((target, mapped_input, event_type, event_data))

        return callback


# ---- create_hook_runtime: arguments --------------------------------------------


def test_argument_errors_come_in_order():
    missing = [hook("a", tv.HookPhase.RunFailed, "zz"), hook("b", tv.HookPhase.RunFailed, "aa")]
    with pytest.raises(ValueError, match="^Hook timeout_ms must be positive$"):
        tv.create_hook_runtime(missing, {}, 0)
    with pytest.raises(ValueError, match="^Hook timeout_ms must be positive$"):
        tv.create_hook_runtime([], {}, timeout_ms=0)
    for bad in (-1, 1.5, 2**64, "5"):
        with pytest.raises(TypeError):
            tv.create_hook_runtime([], {}, bad)
    with pytest.raises(TypeError):
        tv.create_hook_runtime([], {}.items())  # not a dict
    with pytest.raises(TypeError):
        tv.create_hook_runtime(["not a definition"], {})
    with pytest.raises(ValueError, match="^Missing Python Hook callback for target: zz$"):
        tv.create_hook_runtime(missing, {}, 1)


def test_runtimes_accept_any_definition_iterable_and_unused_callbacks():
    assert isinstance(tv.create_hook_runtime([], {}, 1), tv.HookRuntime)
    defs = (hook(i, tv.HookPhase.RunFailed, "same") for i in ("x", "y"))
    assert isinstance(tv.create_hook_runtime(defs, {"same": print, "unused": print}, 2**64 - 1), tv.HookRuntime)
    with pytest.raises(TypeError):
        tv.HookRuntime()


def test_admission_rejects_what_the_engine_refuses():
    twice = [hook("dup", tv.HookPhase.RunFailed), hook("dup", tv.HookPhase.RunFailed)]
    with pytest.raises(ValueError, match="admitted already"):
        tv.create_hook_runtime(twice, {"dup": print})
    edited = hook("edited", tv.HookPhase.RunFailed)
    edited.data.predicate.kind = tv.HookPredicateKind.Not  # no child: invalid once edited
    with pytest.raises(ValueError, match="exactly one child"):
        tv.create_hook_runtime([edited], {"edited": print})
    host = tv.HookDefinitionData()
    host.definition_id, host.target_id = "host", "host"
    host.input_mapper.kind = tv.HookInputMapperKind.HostMapper
    host.input_mapper.host_mapper_id = "m"
    runtime = tv.create_hook_runtime([tv.HookDefinition.create(host)], {"host": print})
    assert isinstance(runtime, tv.HookRuntime)


def nested(depth):
    value = 1
    for _ in range(depth):
        value = [value]
    return value


def template_with(value):
    def change(data):
        data.input_mapper.kind, data.input_mapper.json_pointer = tv.HookInputMapperKind.Template, ""
        data.input_mapper.value_template = {"x": value}

    return change


def predicate_value(value):
    def change(data):
        data.predicate.kind = tv.HookPredicateKind.Equals
        data.predicate.value = value

    return change


@pytest.mark.parametrize(
    "edit, message",
    [
        (predicate_value(float("nan")), "not finite"),
        (predicate_value(float("inf")), "not finite"),
        (predicate_value(nested(80)), "nesting deeper"),
        (template_with(float("-inf")), "not finite"),
    ],
    ids=["nan", "infinity", "too deep", "template infinity"],
)
def test_admission_refuses_an_edit_that_create_would_refuse(edit, message):
    """An Equals on NaN would never hold: a blocking hook edited so would silently never fire."""
    fresh = tv.HookDefinitionData()
    fresh.definition_id = fresh.target_id = "edited"
    edit(fresh)
    with pytest.raises(ValueError, match=f"hook definition 'edited': .*{message}"):
        tv.HookDefinition.create(fresh)
    definition = hook("edited", tv.HookPhase.BeforeToolExecution)
    edit(definition.data)
    with pytest.raises(ValueError, match=f"hook definition 'edited': .*{message}"):
        tv.create_hook_runtime([definition], {"edited": print})


# ---- hooks through a compiled agent graph ---------------------------------------


def lookup_agent(runtime, tool=None, store=None):
    tool = tool or RecordingTool("lookup", lambda args: f"found {args['q']}")
    provider = ScriptedProvider(reply(calls=[("c1", "lookup", '{"q": "tea"}')]), reply("done"))
    engine = agent(provider, [tool], store=store)
    engine.set_hook_runtime(runtime)
    return engine, tool


def test_a_tool_hook_receives_its_mapped_input_the_event_type_and_data():
    record = Recorder()
    runtime = tv.create_hook_runtime(
        [
            hook("late", tv.HookPhase.BeforeToolExecution, priority=9, pointer="/arguments/q"),
            hook("early", tv.HookPhase.BeforeToolExecution, priority=1, pointer="/tool"),
            hook("other-tool", tv.HookPhase.BeforeToolExecution, when=("/tool", "weather")),
            hook("this-tool", tv.HookPhase.AfterToolExecution, when=("/tool", "lookup"), pointer="/result"),
        ],
        {name: record(name) for name in ("late", "early", "other-tool", "this-tool")},
    )
    engine, tool = lookup_agent(runtime)
    result = engine.run(ask("find tea"))
    assert result.output["messages"][-1]["content"] == "done"
    assert [(c[0], c[1], c[2]) for c in record.calls] == [
        ("early", "lookup", "tool.before_execution"),
        ("late", "tea", "tool.before_execution"),
        ("this-tool", "found tea", "tool.after_execution"),
    ]
    data = record.calls[0][3]
    assert data["arguments"] == {"q": "tea"} and data["tool_call_id"] == "c1" and data["node"] == "tools"
    assert data["thread_id"] == "t"


def raises(*_):
    raise RuntimeError("callback failed with a secret")


def two_parameters(a, b):
    pass


class NotCallable:
    pass


async def async_callback(*args):
    """Its body would only run when awaited: it never runs."""
    raise AssertionError("never runs")


FAILURES = {
    "raises": lambda callbacks: callbacks.__setitem__("guard", raises),
    "target gone": lambda callbacks: callbacks.pop("guard"),
    "wrong arity": lambda callbacks: callbacks.__setitem__("guard", two_parameters),
    "not callable": lambda callbacks: callbacks.__setitem__("guard", NotCallable()),
    "async": lambda callbacks: callbacks.__setitem__("guard", async_callback),
}
MODES = {
    "fail closed": (tv.HookDelivery.BlockingMandatory, tv.HookFailureMode.FailClosed, True),
    "continue": (tv.HookDelivery.BlockingMandatory, tv.HookFailureMode.Continue, False),
    "observational": (tv.HookDelivery.DurableObservational, tv.HookFailureMode.FailClosed, False),
}


@pytest.mark.parametrize("failure", FAILURES)
@pytest.mark.parametrize("mode", MODES)
def test_failure_matrix(failure, mode):
    delivery, failure_mode, blocks = MODES[mode]
    callbacks = {"guard": lambda *args: None}
    runtime = tv.create_hook_runtime([hook("guard", tv.HookPhase.BeforeToolExecution, delivery=delivery,
                                           failure_mode=failure_mode)], callbacks)
    FAILURES[failure](callbacks)  # the dictionary is shared: the change reaches later attempts
    engine, tool = lookup_agent(runtime)
    if blocks:
        with pytest.raises(tv.HookBoundaryBlocked, match="lifecycle hook 'guard' blocked BeforeToolExecution") as blocked:
            engine.run(ask("find tea"))
        # The callable's own exception is the cause, and its first line is quoted.
        cause = blocked.value.__cause__
        assert isinstance(cause, (RuntimeError, KeyError, TypeError))
        assert f"its target 'guard' failed: {type(cause).__name__}: " in str(blocked.value)
        assert tool.calls == []
    else:
        assert engine.run(ask("find tea")).output["messages"][-1]["content"] == "done"
        assert tool.calls == [{"q": "tea"}]


# A graph of built-in nodes only, in a fresh process: nothing has looked up the
# extension module yet when the first blocked boundary is raised.
FIRST_BLOCK_IN_A_PROCESS = """
import sys, tovaline as tv
class Provider(tv.Provider):
    def get_name(self):
        return "p"
    def complete(self, params):
        raise AssertionError("the request is blocked before it is sent")
def raises(*args):
    raise ValueError("no approval")
data = tv.HookDefinitionData()
data.definition_id = data.target_id = "gate"
data.phase = tv.HookPhase.BeforeProviderRequest
callbacks = {"gate": raises}
runtime = tv.create_hook_runtime([tv.HookDefinition.create(data)], callbacks)
if sys.argv[1] == "target gone":
    del callbacks["gate"]
elif sys.argv[1] == "wrong arity":
    callbacks["gate"] = lambda a, b: None
engine = tv.GraphEngine.compile(
    {"channels": {"messages": {"reducer": "append", "default": []}}, "nodes": {"agent": {"type": "llm_call"}},
     "edges": [{"from": "__start__", "to": "agent"}, {"from": "agent", "to": "__end__"}]},
    tv.NodeContext(provider=Provider(), model="m"), None)
engine.set_hook_runtime(runtime)
try:
    engine.run(tv.RunConfig(thread_id="t", input={"messages": [{"role": "user", "content": "hi"}]}))
except tv.HookBoundaryBlocked as blocked:
    print(type(blocked.__cause__).__name__)
"""


@pytest.mark.parametrize("failure, cause", [("raises", "ValueError"), ("target gone", "KeyError"),
                                            ("wrong arity", "TypeError")])
def test_the_first_blocked_boundary_of_a_process_raises_hook_boundary_blocked(failure, cause):
    out = subprocess.run([sys.executable, "-c", FIRST_BLOCK_IN_A_PROCESS, failure], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == cause


def test_a_blocked_boundary_is_caused_by_the_callables_own_exception(internals):
    error = ValueError("no approval for 'rm'\nsecond line")
    runtime = tv.create_hook_runtime([hook("d", tv.HookPhase.RunFailed, "t")], {"t": lambda *args: raise_(error)})
    with pytest.raises(tv.HookBoundaryBlocked) as blocked:
        internals.fire_hook_on_foreign_thread(runtime, tv.HookPhase.RunFailed, "run.failed", {})
    assert blocked.value.__cause__ is error
    assert str(blocked.value) == (
        "lifecycle hook 'd' blocked RunFailed: its target 't' failed: ValueError: no approval for 'rm' second line"
    )


def test_a_blocked_boundary_quotes_at_most_a_bounded_excerpt(internals):
    runtime = tv.create_hook_runtime([hook("d", tv.HookPhase.RunFailed, "t")],
                                     {"t": lambda *args: raise_(ValueError("x" * 5000))})
    with pytest.raises(tv.HookBoundaryBlocked) as blocked:
        internals.fire_hook_on_foreign_thread(runtime, tv.HookPhase.RunFailed, "run.failed", {})
    assert len(str(blocked.value)) < 700 and str(blocked.value).endswith("xxx...")
    assert str(blocked.value.__cause__) == "x" * 5000


def raise_(error):
    raise error


def test_a_blocked_provider_request_is_never_sent_nor_retried():
    provider = ScriptedProvider(reply("never"))
    engine = agent(provider, [])
    retries = tv.RetryPolicy()
    retries.max_retries, retries.initial_delay_ms = 3, 0
    engine.set_retry_policy(retries)
    calls = []
    engine.set_hook_runtime(tv.create_hook_runtime([hook("gate", tv.HookPhase.BeforeProviderRequest)],
                                                   {"gate": lambda *args: calls.append(1) or raises()}))
    with pytest.raises(tv.HookBoundaryBlocked) as blocked:
        engine.run(ask("hi"))
    assert provider.requests == [] and calls == [1]
    assert blocked.value.node_name == "agent" and blocked.value.attempts == 1


def test_dropping_the_python_runtime_keeps_hooks_firing():
    record = Recorder()
    callbacks = {"seen": record("seen")}
    engine, _ = lookup_agent(tv.create_hook_runtime([hook("seen", tv.HookPhase.AfterToolExecution)], callbacks))
    del callbacks
    gc.collect()
    engine.run(ask("find tea"))
    assert [c[0] for c in record.calls] == ["seen"]


def test_the_engine_keeps_every_runtime_it_was_given_until_it_goes():
    engine = agent(ScriptedProvider(), [])
    runtime = tv.create_hook_runtime([], {})
    ref = weakref.ref(runtime)
    engine.set_hook_runtime(runtime)
    engine.set_hook_runtime(None)
    del runtime
    gc.collect()
    assert ref() is not None
    del engine
    gc.collect()
    assert ref() is None


def test_hooks_fire_from_concurrent_runs_of_one_engine():
    record = Recorder()
    runtime = tv.create_hook_runtime(
        [hook("tool", tv.HookPhase.BeforeToolExecution, pointer="/thread_id"),
         hook("done", tv.HookPhase.BeforeTerminalPublication, pointer="/thread_id")],
        {"tool": record("tool"), "done": record("done")},
    )

    class Provider(tv.Provider):
        def get_name(self):
            return "per-thread"

        def complete(self, params):
            if params.messages[-1].role == "tool":
                return reply("done")
            return reply(calls=[("c1", "lookup", '{"q": "tea"}')])

    tool = RecordingTool("lookup")
    engine = agent(Provider(), [tool])
    engine.set_hook_runtime(runtime)
    engine.set_worker_count(4)
    errors = []

    def run(thread):
        try:
            engine.run(ask("go", thread=thread))
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(f"t{i}",)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert errors == []
    assert sorted(c[1] for c in record.calls if c[0] == "tool") == sorted(f"t{i}" for i in range(8))
    assert sorted(c[1] for c in record.calls if c[0] == "done") == sorted(f"t{i}" for i in range(8))


# ---- run-level hooks in a Python-node graph ------------------------------------


class Step(tv.GraphNode):
    def __init__(self, name, fail=False):
        super().__init__()
        self.name, self.fail = name, fail

    def run(self, input):
        if self.fail:
            raise ValueError("step failed")
        return [tv.ChannelWrite("log", [self.name])]

    def get_name(self):
        return self.name


def python_chain(fail_at=None):
    kind = f"hook_step_{id(object())}"
    tv.NodeFactory.register_type(kind, lambda name, config, ctx: Step(name, name == fail_at))
    definition = {
        "channels": {"log": {"reducer": "append", "default": []}},
        "nodes": {n: {"type": kind} for n in ("a", "b")},
        "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "b"}, {"from": "b", "to": "__end__"}],
    }
    return tv.GraphEngine.compile(definition, tv.NodeContext(), tv.InMemoryCheckpointStore())


RUN_PHASES = ["MessageAdmitted", "CheckpointPublished", "BeforeTerminalPublication", "RunFailed", "RunCancelled"]


def run_level_runtime(record, blocking=()):
    defs = [hook(p, getattr(tv.HookPhase, p), delivery=None if p in blocking else tv.HookDelivery.DurableObservational)
            for p in RUN_PHASES]
    return tv.create_hook_runtime(defs, {p: record(p) for p in RUN_PHASES})


def test_run_level_hooks_fire_in_a_python_node_graph():
    record = Recorder()
    engine = python_chain()
    engine.set_hook_runtime(run_level_runtime(record))
    result = engine.run(tv.RunConfig(thread_id="py", input={"log": ["start"]}))
    assert result.output["log"] == ["start", "a", "b"]
    phases = [c[0] for c in record.calls]
    assert phases == ["MessageAdmitted"] + ["CheckpointPublished"] * 3 + ["BeforeTerminalPublication"]
    assert record.calls[0][3]["input"] == {"log": ["start"]}
    assert record.calls[-1][3]["output"]["log"] == ["start", "a", "b"]
    checkpoint_ids = [c[3]["checkpoint_id"] for c in record.calls if c[0] == "CheckpointPublished"]
    assert checkpoint_ids[-1] == result.checkpoint_id


def test_a_failed_run_fires_run_failed_and_keeps_its_own_error():
    record = Recorder()
    engine = python_chain(fail_at="b")
    engine.set_hook_runtime(run_level_runtime(record))
    with pytest.raises(ValueError, match="step failed"):
        engine.run(tv.RunConfig(thread_id="py"))
    failed = [c for c in record.calls if c[0] == "RunFailed"]
    assert len(failed) == 1 and "step failed" in failed[0][3]["error"]


def test_a_blocking_terminal_hook_withholds_the_result():
    engine = python_chain()
    engine.set_hook_runtime(tv.create_hook_runtime(
        [hook("publish", tv.HookPhase.BeforeTerminalPublication)], {"publish": raises}))
    with pytest.raises(tv.HookBoundaryBlocked, match="BeforeTerminalPublication"):
        engine.run(tv.RunConfig(thread_id="py"))


# ---- receipts of Python attempts ------------------------------------------------


def returns_a_value(*args):
    return "ignored"


def raises_value_error(*args):
    raise ValueError("bad input")


@pytest.mark.parametrize(
    "callback, status, text",
    [
        (returns_a_value, 3, None),
        (raises_value_error, 4, "ValueError: bad input"),
        (two_parameters, 4, "TypeError: "),
        (NotCallable(), 4, "TypeError: "),
        (async_callback, 4, "TypeError: the Hook callback returned an awaitable, which is never awaited"),
    ],
)
def test_each_attempt_leaves_a_receipt(internals, callback, status, text):
    callbacks = {"t": callback}
    runtime = tv.create_hook_runtime([hook("d", tv.HookPhase.RunFailed, "t", failure_mode=tv.HookFailureMode.Continue)],
                                     callbacks)
    internals.fire_hook_on_foreign_thread(runtime, tv.HookPhase.RunFailed, "run.failed", {"x": 1})
    [entry] = internals.hook_journal(runtime)
    assert entry["status"] == status and entry["attempt"] == 1 and entry["event_type"] == "run.failed"
    assert entry["invocation_id"].startswith("hook-backend-runner:d:")
    if text is None:
        assert entry["succeeded"] and entry["message"] == "python hook completed" and entry["error"] == ""
    else:
        assert not entry["succeeded"] and entry["error"].startswith(text) and entry["message"] == entry["error"]


def test_a_key_deleted_after_creation_fails_the_next_attempt_closed(internals):
    callbacks = {"t": returns_a_value}
    runtime = tv.create_hook_runtime([hook("d", tv.HookPhase.RunFailed, "t")], callbacks)
    del callbacks["t"]
    with pytest.raises(tv.HookBoundaryBlocked, match="lifecycle hook 'd' blocked RunFailed: its target 't' failed"):
        internals.fire_hook_on_foreign_thread(runtime, tv.HookPhase.RunFailed, "run.failed", {})
    [entry] = internals.hook_journal(runtime)
    assert entry["error"].startswith("KeyError: ") and entry["blocked"]


def test_a_callback_that_outlasts_the_timeout_is_recorded_late_not_interrupted(internals):
    import time

    finished = []

    def slow(*args):
        time.sleep(0.05)
        finished.append(True)

    runtime = tv.create_hook_runtime([hook("d", tv.HookPhase.RunFailed, "t")], {"t": slow}, timeout_ms=1)
    with pytest.raises(tv.HookBoundaryBlocked, match="did not finish in time"):
        internals.fire_hook_on_foreign_thread(runtime, tv.HookPhase.RunFailed, "run.failed", {})
    [entry] = internals.hook_journal(runtime)
    assert finished == [True] and entry["late"] and entry["status"] == 5


def test_the_callbacks_dict_is_read_afresh_each_attempt(internals):
    record = Recorder()
    callbacks = {"t": returns_a_value}
    runtime = tv.create_hook_runtime([hook("d", tv.HookPhase.RunFailed, "t", pointer="/x")], callbacks)
    callbacks["t"] = record("t")
    internals.fire_hook_on_foreign_thread(runtime, tv.HookPhase.RunFailed, "run.failed", {"x": [1, 2]})
    assert record.calls == [("t", [1, 2], "run.failed", {"x": [1, 2]})]


EXIT_WITH_A_RUN_IN_FLIGHT = """
import threading, tovaline as tv
started = threading.Event()
class Wait(tv.GraphNode):
    def run(self, input):
        started.set()
        threading.Event().wait(0.5)
        return []
    def get_name(self):
        return "wait"
tv.NodeFactory.register_type("wait", lambda name, config, ctx: Wait())
engine = tv.GraphEngine.compile(
    {"nodes": {"w": {"type": "wait"}}, "edges": [{"from": "__start__", "to": "w"}, {"from": "w", "to": "w"}]},
    tv.NodeContext(), tv.InMemoryCheckpointStore())
defs = []
for phase in ("CheckpointPublished", "RunCancelled", "RunFailed"):
    data = tv.HookDefinitionData()
    data.definition_id = data.target_id = phase
    data.phase = getattr(tv.HookPhase, phase)
    defs.append(tv.HookDefinition.create(data))
engine.set_hook_runtime(tv.create_hook_runtime(defs, {p.id: (lambda *args: None) for p in defs}))
threading.Thread(target=lambda: engine.run(tv.RunConfig(thread_id="t", max_steps=1000)), daemon=True).start()
started.wait(30)
print("exiting")
"""


def test_interpreter_exit_with_a_hooked_run_in_flight():
    for _ in range(3):
        out = subprocess.run([sys.executable, "-c", EXIT_WITH_A_RUN_IN_FLIGHT], capture_output=True, text=True, timeout=60)
        assert out.returncode == 0, out.stderr
        assert out.stdout.strip() == "exiting"
