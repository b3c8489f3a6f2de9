"""RuntimeInterpositionController: activation, invoke assembling and journaling each turn,
hooks around the assembled request, and the strict profile that bundles it all."""

import gc
import pathlib
import subprocess
import sys
import threading
import weakref

import pytest

import tovaline as tv
from interposition_helpers import CountingProvider, callback_thread_provider, RecordingDispatchStore, empty_epoch, params


def hook_runtime(phase, callback, definition_id="guard"):
    data = tv.HookDefinitionData()
    data.definition_id = data.target_id = definition_id
    data.phase = phase
    return tv.create_hook_runtime([tv.HookDefinition.create(data)], {definition_id: callback}, timeout_ms=5000)


@pytest.fixture
def context_store():
    return tv.InMemoryContextStore()


def controller(context_store, provider=None, dispatch_store=None, **kwargs):
    return tv.RuntimeInterpositionController(provider or CountingProvider(), context_store,
                                             dispatch_store or RecordingDispatchStore(), "binding-1", **kwargs)


def test_activation_cycle_and_fail_closed_invoke(context_store):
    provider, dispatches = CountingProvider(), RecordingDispatchStore()
    ctrl = controller(context_store, provider, dispatches)
    assert not ctrl.active
    with pytest.raises(RuntimeError, match="not active"):
        ctrl.invoke(params())

    ctrl.activate("owner-1", empty_epoch(context_store))
    assert ctrl.active
    ctrl.clear()
    assert not ctrl.active
    with pytest.raises(RuntimeError, match="not active"):
        ctrl.invoke(params())
    assert provider.requests == [] and dispatches.calls == []
    with pytest.raises(TypeError):
        ctrl.activate(owner_id="owner-1", epoch=empty_epoch(context_store))


def test_invoke_assembles_from_the_epoch_and_journals_one_receipt(context_store):
    note = _put_artifact(context_store, "always answer in French")
    provider, dispatches = CountingProvider("bonjour"), RecordingDispatchStore()
    ctrl = controller(context_store, provider, dispatches)
    ctrl.activate("owner-1", empty_epoch(context_store, artifacts=[note]))
    request = params()

    assert ctrl.invoke(request).message.content == "bonjour"

    assert provider.requests == [[("system", "always answer in French"), ("user", "hello")]]
    assert [m.content for m in request.messages] == ["hello"]
    (persist, settle) = dispatches.calls
    assert persist[0] == "persist" and settle[:2] == ("settle", persist[1])
    assert settle[2] == tv.ProviderDispatchState.Succeeded
    receipt = dispatches.receipts[persist[1]]
    assert receipt.dispatch_id.startswith("invoke:")
    ctrl.invoke(request)
    assert len(dispatches.receipts) == 2  # every invoke is a dispatch of its own


def test_on_chunk_from_a_provider_thread_while_python_threads_run(context_store):
    ctrl = controller(context_store, callback_thread_provider())
    ctrl.activate("owner-1", empty_epoch(context_store))
    chunks, ticks, stop = [], [], threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(1)
            stop.wait(0.001)

    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        completion = ctrl.invoke(params(), on_chunk=lambda chunk: (chunks.append(chunk), stop.wait(0.02)))
    finally:
        stop.set()
        thread.join()
    assert completion.message.content == "one-two" and chunks == ["one", "-", "two"]
    assert len(ticks) > 1


EXITS_WHILE_DISPATCHES_RUN = """
import sys, threading, time
import tovaline as tv
sys.path.insert(0, {here!r})
from interposition_helpers import RecordingDispatchStore, answer, callback_thread_provider, empty_epoch, params

started = threading.Event()

class Slow(tv.Provider):
    def get_name(self):
        return "slow"
    def complete(self, request):
        started.set()
        time.sleep({delay})
        return answer("late")

contexts = tv.InMemoryContextStore()
for provider in (Slow(), callback_thread_provider()):
    ctrl = tv.RuntimeInterpositionController(provider, contexts, RecordingDispatchStore(), "b")
    ctrl.activate("owner-1", empty_epoch(contexts))
    for _ in range(2):
        threading.Thread(target=ctrl.invoke, args=(params(),), kwargs={{"on_chunk": lambda chunk: None}},
                         daemon=True).start()
    del ctrl, provider
started.wait(10)
"""


@pytest.mark.parametrize("delay", [0, 0.005, 0.05])
def test_the_interpreter_exits_while_dispatches_run(delay):
    script = EXITS_WHILE_DISPATCHES_RUN.format(here=str(pathlib.Path(__file__).parent), delay=delay)
    for _ in range(4):
        exited = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
        assert exited.returncode == 0, exited.stderr


def test_invoke_refuses_a_non_callable_on_chunk_untouched(context_store):
    dispatches = RecordingDispatchStore()
    ctrl = controller(context_store, dispatch_store=dispatches)
    ctrl.activate("owner-1", empty_epoch(context_store))
    with pytest.raises(TypeError, match="^Object of type 'int' is not an instance of 'function'$"):
        ctrl.invoke(params(), on_chunk=5)
    assert dispatches.calls == []


def test_the_budget_blocks_before_anything_is_journaled(context_store):
    provider, dispatches = CountingProvider(), RecordingDispatchStore()
    ctrl = controller(context_store, provider, dispatches, max_input_tokens=2)
    ctrl.activate("owner-1", empty_epoch(context_store))
    with pytest.raises(tv.ContextBudgetBlocked, match="context budget blocked"):
        ctrl.invoke(params())
    assert provider.requests == [] and dispatches.calls == []


def test_hooks_see_the_assembled_request_and_a_blocking_one_stops_the_dispatch(context_store):
    note = _put_artifact(context_store, "house rules")
    seen = []
    provider, dispatches = CountingProvider(), RecordingDispatchStore()
    ctrl = controller(context_store, provider, dispatches)
    ctrl.activate("owner-1", empty_epoch(context_store, artifacts=[note]))
    ctrl.set_hook_runtime(hook_runtime(tv.HookPhase.BeforeProviderRequest,
                                       lambda data, kind, event: seen.append(event["messages"])))
    ctrl.invoke(params())
    assert [m["content"] for m in seen[0]] == ["house rules", "hello"]

    def refuse(*args):
        raise PermissionError("not now")

    ctrl.set_hook_runtime(hook_runtime(tv.HookPhase.BeforeProviderRequest, refuse))
    with pytest.raises(tv.HookBoundaryBlocked, match="'guard' blocked BeforeProviderRequest"):
        ctrl.invoke(params())
    assert len(provider.requests) == 1 and len(dispatches.receipts) == 1


def test_the_controller_keeps_its_parts_alive(context_store):
    provider = CountingProvider("alive")
    ctrl = controller(context_store, provider)
    ctrl.activate("owner-1", empty_epoch(context_store))
    provider_ref = weakref.ref(provider)
    del provider
    gc.collect()
    assert provider_ref() is not None
    assert ctrl.invoke(params()).message.content == "alive"


def test_missing_parts_are_refused(context_store):
    with pytest.raises(ValueError, match="provider must not be None"):
        tv.RuntimeInterpositionController(None, context_store, RecordingDispatchStore(), "b")
    with pytest.raises(ValueError, match="context_store must not be None"):
        tv.RuntimeInterpositionController(CountingProvider(), None, RecordingDispatchStore(), "b")
    with pytest.raises(ValueError, match="receipts must not be None"):
        tv.RuntimeInterpositionController(CountingProvider(), context_store, None, "b")


# ---- the strict profile -------------------------------------------------------

@pytest.fixture
def durable(tmp_path):
    path = str(tmp_path / "runtime.db")
    return tv.SQLiteContextStore(path), tv.SQLiteProviderDispatchReceiptStore(path)


def profile(durable, hooks=None, max_input_tokens=1000, provider=None):
    contexts, dispatches = durable
    return tv.StrictRuntimeProfile(provider or CountingProvider(), contexts, dispatches,
                                   hooks or hook_runtime(tv.HookPhase.RunFailed, lambda *a: None),
                                   "binding-1", max_input_tokens)


def test_a_strict_profile_refuses_to_run_without_its_guarantees(durable):
    contexts, dispatches = durable
    with pytest.raises(TypeError):
        tv.StrictRuntimeProfile(CountingProvider(), tv.InMemoryContextStore(), dispatches, None, "b", 10)
    with pytest.raises(TypeError):
        tv.StrictRuntimeProfile(CountingProvider(), contexts, tv.InMemoryProviderDispatchReceiptStore(), None, "b", 10)
    with pytest.raises(ValueError, match="needs a hook runtime"):
        tv.StrictRuntimeProfile(CountingProvider(), contexts, dispatches, None, "b", 10)
    with pytest.raises(ValueError, match="needs an input budget"):
        profile(durable, max_input_tokens=0)

    strict = profile(durable)
    with pytest.raises(ValueError, match="does not have the Strict guarantee profile"):
        strict.activate("owner-1", empty_epoch(contexts))
    assert not strict.active
    with pytest.raises(RuntimeError, match="not active"):
        strict.invoke(params())


@pytest.mark.parametrize("path", [":memory:", ""])
@pytest.mark.parametrize("in_memory, name", [(0, "context_store"), (1, "dispatch_store")])
def test_a_strict_profile_refuses_a_store_on_no_file(tmp_path, path, in_memory, name):
    """A journal that dies with its process would let a restart send a dispatch twice."""
    on_file = str(tmp_path / "runtime.db")
    stores = [tv.SQLiteContextStore(on_file), tv.SQLiteProviderDispatchReceiptStore(on_file)]
    stores[in_memory] = (tv.SQLiteContextStore, tv.SQLiteProviderDispatchReceiptStore)[in_memory](path)
    with pytest.raises(ValueError, match=f"{name} keeps its database in memory"):
        profile(stores)


def test_a_strict_profile_invokes_through_its_controller(durable):
    contexts, dispatches = durable
    seen = []
    hooks = hook_runtime(tv.HookPhase.AfterProviderResponse, lambda data, kind, event: seen.append(event["message"]))
    strict = profile(durable, hooks=hooks, provider=CountingProvider("strictly"))
    assert strict.context_store is contexts and strict.dispatch_store is dispatches and strict.hooks is hooks
    assert strict.interposition is strict.interposition

    strict.activate("owner-1", empty_epoch(contexts, strict=True))
    assert strict.active and strict.interposition.active
    request = params()
    assert strict.invoke(request).message.content == "strictly"
    assert [m["content"] for m in seen] == ["strictly"]
    strict.interposition.clear()
    assert not strict.active

    # The controller handed out keeps the profile, and so its Python provider, alive.
    ctrl = strict.interposition
    ctrl.activate("owner-1", empty_epoch(contexts, strict=True))
    del strict
    gc.collect()
    assert ctrl.invoke(request).message.content == "strictly"


def test_the_controller_a_strict_profile_hands_out_keeps_its_guarantees(durable):
    """The profile's controller is the profile: whatever it refuses, its controller refuses too."""
    contexts, dispatches = durable
    provider = CountingProvider()
    strict = profile(durable, provider=provider)
    ctrl = strict.interposition
    with pytest.raises(ValueError, match="does not have the Strict guarantee profile"):
        ctrl.activate("owner-1", empty_epoch(contexts))
    with pytest.raises(ValueError, match="needs a hook runtime"):
        ctrl.set_hook_runtime(None)
    assert not strict.active
    with pytest.raises(RuntimeError, match="not active"):
        strict.invoke(params())
    assert provider.requests == []

    # A controller of its own still takes any epoch and may run without hooks.
    own = controller(contexts)
    own.set_hook_runtime(None)
    own.activate("owner-1", empty_epoch(contexts))
    assert own.active


def _put_artifact(store, content):
    data = tv.ContextArtifactData()
    data.content = content
    item = tv.ContextArtifact.create(data)
    store.put_artifact("owner-1", item)
    return item
