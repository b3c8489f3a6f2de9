"""Tool execution policies in runs: how calls of one tool overlap, within a batch and across engines."""

import threading
import time

import pytest

import tovaline as tv
from agent_helpers import RecordingTool, ScriptedProvider, agent, ask, reply


class Probe(tv.AsyncTool):
    """An offloaded tool that records how many of its calls run at once."""

    def __init__(self, barrier=None):
        self.lock = threading.Lock()
        self.running = 0
        self.peak = 0
        self.runs = 0
        self.barrier = barrier

    def get_definition(self):
        return tv.ChatTool("probe", "", {"type": "object"})

    def get_name(self):
        return "probe"

    def execute(self, args):
        with self.lock:
            self.runs += 1
            self.running += 1
            self.peak = max(self.peak, self.running)
        if self.barrier is not None:
            self.barrier.wait()  # only passes when the calls overlap
        else:
            time.sleep(0.05)
        with self.lock:
            self.running -= 1
        return f"probed {args.get('n', 0)}"


def controller(concurrency, capacity=1, max_pending=128):
    policy = tv.ToolExecutionPolicy()
    policy.concurrency = concurrency
    policy.capacity = capacity
    policy.max_pending = max_pending
    registry = tv.ToolExecutionPolicyRegistry()
    registry.upsert("probe", policy)
    return tv.ToolExecutionController(registry)


def run_batch(probe, arguments, ctrl=None):
    provider = ScriptedProvider(reply(calls=[(f"c{i}", "probe", a) for i, a in enumerate(arguments)]), reply("done"))
    engine = agent(provider, [probe])
    if ctrl is not None:
        engine.set_tool_execution_controller(ctrl)
    return engine.run(ask("probe"))


@pytest.mark.parametrize(
    "concurrency, capacity, calls, peak",
    [
        (None, 1, 3, 1),  # no controller: the process default serialises each tool
        (tv.ToolConcurrency.KeyedExclusive, 1, 3, 1),
        (tv.ToolConcurrency.Exclusive, 1, 2, 1),
        (tv.ToolConcurrency.Capacity, 2, 4, 2),
    ],
)
def test_a_batch_of_one_tool_runs_within_its_policy(concurrency, capacity, calls, peak):
    probe = Probe()
    ctrl = None if concurrency is None else controller(concurrency, capacity)
    result = run_batch(probe, [f'{{"n": {i}}}' for i in range(calls)], ctrl)
    assert (probe.peak, probe.runs) == (peak, calls)
    assert [m["content"] for m in result.output["messages"] if m["role"] == "tool"] == [f"probed {i}" for i in range(calls)]


def test_reentrant_calls_overlap():
    probe = Probe(barrier=threading.Barrier(2, timeout=30))
    run_batch(probe, ['{"n": 1}', '{"n": 2}'], controller(tv.ToolConcurrency.Reentrant))
    assert probe.peak == 2


def test_single_flight_calls_with_equal_arguments_share_one_execution():
    probe = Probe()
    result = run_batch(probe, ['{"n": 7}', '{ "n" : 7 }', '{"n": 8}'], controller(tv.ToolConcurrency.SingleFlight))
    assert probe.runs == 2
    assert [m["content"] for m in result.output["messages"] if m["role"] == "tool"] == ["probed 7", "probed 7", "probed 8"]


def test_a_call_beyond_max_pending_fails_the_node_and_does_not_run():
    probe = Probe()
    with pytest.raises(RuntimeError, match="max_pending"):
        run_batch(probe, ['{"n": 1}', '{"n": 2}'], controller(tv.ToolConcurrency.KeyedExclusive, max_pending=0))
    assert probe.runs == 1


class Quick(Probe):
    def execute(self, args):
        self.runs += 1
        return "ok"


def registry_default(max_pending):
    policy = tv.ToolExecutionPolicy()
    policy.max_pending = max_pending
    registry = tv.ToolExecutionPolicyRegistry()
    registry.set_default(policy)
    return tv.ToolExecutionController(registry)


@pytest.mark.parametrize(
    "ctrl, calls, origin",
    [
        (None, 130, "the engine's default (no ToolExecutionController is installed: one call of a tool at a time"),
        (registry_default(0), 2, "the registry's default (no policy is registered for this tool)"),
        (controller(tv.ToolConcurrency.KeyedExclusive, max_pending=0), 2, "registered for this tool"),
    ],
    ids=["engine default", "registry default", "registered"],
)
def test_a_refusal_names_the_policy_that_applied_and_how_to_widen_it(ctrl, calls, origin):
    with pytest.raises(RuntimeError) as refused:
        run_batch(Quick(), ['{"n": %d}' % i for i in range(calls)], ctrl)
    text = str(refused.value)
    assert "calls already wait for its resource (max_pending); policy: KeyedExclusive on resource key 'tool:{tool}'" in text
    assert origin in text
    assert "upsert a ToolExecutionPolicy for 'probe'" in text and "set_tool_execution_controller" in text


def run_two_engines(probe, ctrl):
    engines = [agent(ScriptedProvider(reply(calls=[("c", "probe", "{}")]), reply("done")), [probe]) for _ in range(2)]
    errors = []

    def run(engine, thread):
        engine.set_tool_execution_controller(ctrl)
        try:
            engine.run(ask("probe", thread))
        except Exception as error:  # reported below
            errors.append(error)

    threads = [threading.Thread(target=run, args=(engine, f"t{i}")) for i, engine in enumerate(engines)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert errors == []


def test_engines_sharing_a_controller_share_its_limits():
    probe = Probe()
    run_two_engines(probe, controller(tv.ToolConcurrency.KeyedExclusive))
    assert (probe.peak, probe.runs) == (1, 2)


def test_engines_sharing_a_reentrant_controller_overlap():
    probe = Probe(barrier=threading.Barrier(2, timeout=30))
    run_two_engines(probe, controller(tv.ToolConcurrency.Reentrant))
    assert probe.peak == 2


class Holder(tv.AsyncTool):
    """A probe tool that holds its resource until released."""

    def __init__(self):
        self.holding = threading.Event()
        self.release = threading.Event()

    def get_definition(self):
        return tv.ChatTool("probe", "", {"type": "object"})

    def get_name(self):
        return "probe"

    def execute(self, args):
        self.holding.set()
        self.release.wait(30)
        return "held"


@pytest.mark.parametrize("stop", ["deadline", "budget"])
def test_a_call_waiting_for_its_turn_hears_the_runs_deadline_and_budget(stop):
    holder = Holder()
    ctrl = controller(tv.ToolConcurrency.KeyedExclusive)
    engines = [agent(ScriptedProvider(reply(calls=[("c", "probe", "{}")]), reply("done")), [holder]) for _ in range(2)]
    for engine in engines:
        engine.set_tool_execution_controller(ctrl)
    first = threading.Thread(target=engines[0].run, args=(ask("probe", "first"),))
    first.start()
    try:
        assert holder.holding.wait(30)
        if stop == "deadline":
            metadata, expected = tv.RunMetadata(timeout_ms=300), "run deadline passed"
        else:
            token = tv.CancelToken()
            threading.Timer(0.3, token.cancel).start()
            metadata, expected = tv.RunMetadata(budget_cancel_token=token), "run cancelled by its budget token"
        config = ask("probe", "second")
        config.cancel_token = tv.CancelToken()  # the caller's, never cancelled
        started = time.monotonic()
        with pytest.raises(RuntimeError, match=expected):
            engines[1].run(config, metadata)
        # The holder keeps its turn for 30 s: a wait that did not hear the stop is still waiting.
        assert time.monotonic() - started < 2.5
    finally:
        holder.release.set()
        first.join(60)


# The slots of a tool's resource count the calls of the process that made them:
# a child forked while a call of its parent holds one finds it free (the call
# stayed in the parent), under the engines' default limits as under a
# controller the parent made.
@pytest.mark.forks_with_threads
@pytest.mark.parametrize("limits", ["default", "the parent's controller"])
def test_a_forked_child_calls_a_tool_whose_turn_a_call_of_its_parent_held(in_forked_child, limits):
    holder = Holder()
    ctrl = controller(tv.ToolConcurrency.KeyedExclusive) if limits != "default" else None
    engine = agent(ScriptedProvider(reply(calls=[("c", "probe", "{}")]), reply("done")), [holder])
    if ctrl is not None:
        engine.set_tool_execution_controller(ctrl)
    first = threading.Thread(target=engine.run, args=(ask("probe", "first"),))
    first.start()

    def child():
        own = agent(ScriptedProvider(reply(calls=[("c", "probe", "{}")]), reply("done")), [RecordingTool("probe")])
        if ctrl is not None:
            own.set_tool_execution_controller(ctrl)
        return 0 if own.run(ask("probe")).output["messages"][-1]["content"] == "done" else 3

    try:
        assert holder.holding.wait(30)
        assert in_forked_child(child) == 0
    finally:
        holder.release.set()
        first.join(60)
