"""ControlledProvider: one assembled request under a dispatch id, journaled before it is sent
and settled after, never sent twice."""

import gc
import pathlib
import subprocess
import sys

import pytest

import tovaline as tv
from interposition_helpers import (CountingProvider, RecordingDispatchStore, callback_thread_provider, empty_epoch,
                                   params)


@pytest.fixture
def context_store():
    return tv.InMemoryContextStore()


@pytest.fixture
def turn(context_store):
    """An assembled request and its assembly receipt."""
    return tv.RuntimeTurnAssembler(context_store).assemble("owner-1", empty_epoch(context_store), params())


def dispatch_receipt_id(dispatch_id, assembly, request, identity="binding-1"):
    """The id of the receipt a dispatch that is not streamed journals."""
    data = tv.ProviderDispatchReceiptData()
    data.dispatch_id, data.provider_binding_identity = dispatch_id, identity
    data.assembly_receipt_id, data.normalized_request_digest = assembly.id, assembly.normalized_request_digest
    data.model = request.model
    return tv.ProviderDispatchReceipt.create(data).id


def test_one_dispatch_is_journaled_and_settled(turn):
    request, assembly = turn
    provider, store = CountingProvider("fine"), tv.InMemoryProviderDispatchReceiptStore()
    controlled = tv.ControlledProvider(provider, store, "binding-1")

    completion = controlled.dispatch("d-1", assembly, request)

    assert completion.message.content == "fine"
    assert store.state("d-1") == tv.ProviderDispatchState.Succeeded
    outcome = store.outcome("d-1", dispatch_receipt_id("d-1", assembly, request))
    assert outcome.state == tv.ProviderDispatchState.Succeeded and outcome.response_digest.startswith("sha256:")
    assert [m.content for m in request.messages] == ["hello"]  # the caller's params are left alone


@pytest.mark.parametrize("second_request", ["same", "other"])
def test_a_dispatch_id_is_sent_at_most_once(context_store, turn, second_request):
    request, assembly = turn
    provider, store = CountingProvider(), tv.InMemoryProviderDispatchReceiptStore()
    controlled = tv.ControlledProvider(provider, store, "binding-1")
    controlled.dispatch("d-1", assembly, request)
    if second_request == "other":
        request, assembly = tv.RuntimeTurnAssembler(context_store).assemble(
            "owner-1", empty_epoch(context_store), params("something else"))

    with pytest.raises(RuntimeError, match="'d-1' was not sent: .*never sent twice"):
        controlled.dispatch("d-1", assembly, request)
    assert len(provider.requests) == 1
    assert store.state("d-1") == tv.ProviderDispatchState.Succeeded


def test_a_raising_provider_settles_failed_and_raises_its_own_exception(turn):
    request, assembly = turn
    error = LookupError("no model today")
    store = tv.InMemoryProviderDispatchReceiptStore()
    controlled = tv.ControlledProvider(CountingProvider(error=error), store, "binding-1")

    with pytest.raises(LookupError) as raised:
        controlled.dispatch("d-1", assembly, request)

    assert raised.value is error
    assert store.state("d-1") == tv.ProviderDispatchState.Failed
    outcome = store.outcome("d-1", dispatch_receipt_id("d-1", assembly, request))
    assert outcome.error.startswith("LookupError: no model today") and "Traceback" not in outcome.error


def test_a_request_that_is_not_the_assembled_one_is_refused_unsent(turn):
    _, assembly = turn
    provider, store = CountingProvider(), tv.InMemoryProviderDispatchReceiptStore()
    controlled = tv.ControlledProvider(provider, store, "binding-1")
    with pytest.raises(ValueError, match="not the one its assembly receipt names"):
        controlled.dispatch("d-1", assembly, params("tampered"))
    assert provider.requests == [] and store.state("d-1") == tv.ProviderDispatchState.Missing


def test_streaming_reaches_on_chunk_only_when_asked(turn):
    request, assembly = turn
    controlled = tv.ControlledProvider(callback_thread_provider(), tv.InMemoryProviderDispatchReceiptStore(), "b")
    chunks = []
    controlled.dispatch("quiet", assembly, request, stream=False, on_chunk=chunks.append)
    assert chunks == []
    controlled.dispatch("loud", assembly, request, stream=True, on_chunk=chunks.append)
    assert chunks == ["one", "-", "two"]


@pytest.mark.parametrize("on_chunk", [5, "text"])
def test_a_non_callable_on_chunk_is_refused_before_anything_is_sent(turn, on_chunk):
    request, assembly = turn
    store = tv.InMemoryProviderDispatchReceiptStore()
    controlled = tv.ControlledProvider(CountingProvider(), store, "b")
    with pytest.raises(TypeError, match="is not an instance of 'function'"):
        controlled.dispatch("d", assembly, request, stream=True, on_chunk=on_chunk)
    assert store.state("d") == tv.ProviderDispatchState.Missing


@pytest.mark.parametrize("missing", ["provider", "receipts", "identity"])
def test_missing_parts_are_refused_at_construction(missing):
    args = {"provider": CountingProvider(), "receipts": tv.InMemoryProviderDispatchReceiptStore(),
            "provider_binding_identity": "b"}
    args[{"identity": "provider_binding_identity"}.get(missing, missing)] = "" if missing == "identity" else None
    with pytest.raises(ValueError, match="ControlledProvider"):
        tv.ControlledProvider(**args)


def test_the_provider_and_store_live_as_long_as_the_controlled_provider(turn):
    request, assembly = turn
    controlled = tv.ControlledProvider(CountingProvider("kept"), RecordingStoreless(), "b")
    gc.collect()
    assert controlled.dispatch("d", assembly, request).message.content == "kept"


class RecordingStoreless(tv.InMemoryProviderDispatchReceiptStore):
    """An in-memory store of a Python subclass, so that only the keep-alive holds its Python object."""


class AnsweringStore(tv.DurableProviderDispatchReceiptStore):
    """A durable store whose persist answers `answer` (or raises it), and whose settle answers `settled_answer`."""

    def __init__(self, answer, settled_answer=tv.ProviderDispatchOutcomePutResult.Stored):
        super().__init__()
        self.answer, self.settled_answer, self.settled = answer, settled_answer, []

    def persist(self, receipt):
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer

    def settle(self, dispatch_id, outcome):
        self.settled.append(dispatch_id)
        return self.settled_answer

    def outcome(self, dispatch_id, dispatch_receipt_id):
        return None


@pytest.mark.parametrize("answer", [tv.ProviderDispatchReceiptPutResult.AlreadyPresent,
                                    tv.ProviderDispatchReceiptPutResult.Conflict, OSError("disk gone")])
def test_only_a_stored_receipt_lets_the_request_out(turn, answer):
    request, assembly = turn
    provider, store = CountingProvider(), AnsweringStore(answer)
    with pytest.raises((RuntimeError, OSError)):
        tv.ControlledProvider(provider, store, "b").dispatch("d-1", assembly, request)
    assert provider.requests == [] and store.settled == []


@pytest.mark.parametrize("answer, named", [
    (tv.ProviderDispatchOutcomePutResult.Conflict, "Conflict"),
    (tv.ProviderDispatchOutcomePutResult.MissingDispatch, "MissingDispatch"),
    (tv.ProviderDispatchOutcomePutResult(9), "9, which is no put result"),
])
def test_a_settle_that_stores_nothing_is_reported_as_the_store_answered_it(turn, answer, named):
    request, assembly = turn
    provider = CountingProvider()
    with pytest.raises(RuntimeError) as refused:
        store = AnsweringStore(tv.ProviderDispatchReceiptPutResult.Stored, settled_answer=answer)
        tv.ControlledProvider(provider, store, "b").dispatch("d-1", assembly, request)
    assert str(refused.value) == f"dispatch 'd-1' was sent, but its outcome could not be settled (the store answered {named})"
    assert len(provider.requests) == 1


DIES_WHILE_THE_PROVIDER_ANSWERS = """
import os, sys
import tovaline as tv
sys.path.insert(0, {here!r})
from interposition_helpers import empty_epoch, params

class Dies(tv.Provider):
    def get_name(self):
        return "dies"
    def complete(self, request):
        os._exit(3)

contexts = tv.InMemoryContextStore()
request, assembly = tv.RuntimeTurnAssembler(contexts).assemble("owner-1", empty_epoch(contexts), params())
tv.ControlledProvider(Dies(), tv.SQLiteProviderDispatchReceiptStore({db!r}), "b").dispatch("d-1", assembly, request)
"""


def test_a_process_that_dies_mid_dispatch_leaves_a_pending_receipt_that_is_never_resent(tmp_path, turn):
    db = str(tmp_path / "dispatches.db")
    script = DIES_WHILE_THE_PROVIDER_ANSWERS.format(here=str(pathlib.Path(__file__).parent), db=db)
    died = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=100)
    assert died.returncode == 3, died.stderr

    store = tv.SQLiteProviderDispatchReceiptStore(db)
    assert store.state("d-1") == tv.ProviderDispatchState.AdmittedPending
    request, assembly = turn
    provider = CountingProvider()
    with pytest.raises(RuntimeError, match="already admitted once"):
        tv.ControlledProvider(provider, store, "b").dispatch("d-1", assembly, request)
    assert provider.requests == [] and store.state("d-1") == tv.ProviderDispatchState.AdmittedPending


RACES_FOR_ONE_DISPATCH = """
import os, sys, threading
import tovaline as tv
sys.path.insert(0, {here!r})
from interposition_helpers import empty_epoch, params

class Appends(tv.Provider):
    def get_name(self):
        return "appends"
    def complete(self, request):
        with open({sent!r}, "a") as sent:
            sent.write(str(os.getpid()) + chr(10))
        completion = tv.ChatCompletion()
        completion.message.role, completion.message.content = "assistant", "done"
        return completion

contexts = tv.InMemoryContextStore()
request, assembly = tv.RuntimeTurnAssembler(contexts).assemble("owner-1", empty_epoch(contexts), params())
start = threading.Barrier(4)
def dispatch():
    controlled = tv.ControlledProvider(Appends(), tv.SQLiteProviderDispatchReceiptStore({db!r}), "b")
    start.wait()
    try:
        controlled.dispatch("d-1", assembly, request)
    except RuntimeError as refused:
        assert "never sent twice" in str(refused), refused
threads = [threading.Thread(target=dispatch) for _ in range(4)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
"""


def test_processes_and_threads_racing_for_one_dispatch_id_send_it_once(tmp_path):
    db, sent = str(tmp_path / "dispatches.db"), tmp_path / "sent.txt"
    tv.SQLiteProviderDispatchReceiptStore(db)
    script = RACES_FOR_ONE_DISPATCH.format(here=str(pathlib.Path(__file__).parent), db=db, sent=str(sent))
    racers = [subprocess.Popen([sys.executable, "-c", script], stderr=subprocess.PIPE, text=True) for _ in range(4)]
    for racer in racers:
        assert racer.wait(timeout=120) == 0, racer.stderr.read()
    assert len(sent.read_text().splitlines()) == 1
    assert tv.SQLiteProviderDispatchReceiptStore(db).state("d-1") == tv.ProviderDispatchState.Succeeded



def dispatch_through_controlled_provider(stream):
    def call(provider, store, turn):
        request, assembly = turn
        return tv.ControlledProvider(provider, store, "binding-1").dispatch("d-1", assembly, request, stream=stream)
    return call


def invoke_through_controller(provider, store, turn):
    context_store = tv.InMemoryContextStore()
    controller = tv.RuntimeInterpositionController(provider, context_store, store, "binding-1")
    controller.activate("owner-1", empty_epoch(context_store))
    return controller.invoke(params())


@pytest.mark.parametrize("call", [
    dispatch_through_controlled_provider(stream=False),
    dispatch_through_controlled_provider(stream=True),
    invoke_through_controller,
], ids=["dispatch", "dispatch-streamed", "interposed-invoke"])
def test_a_provider_that_returns_none_is_named_and_its_dispatch_settles_failed(provider_returning_none, turn, call):
    store = RecordingDispatchStore()
    with pytest.raises(TypeError, match=r"^provider returned None, not a ChatCompletion$"):
        call(provider_returning_none, store, turn)
    (outcome,) = store.outcomes.values()
    assert outcome.state == tv.ProviderDispatchState.Failed
    assert "provider returned None, not a ChatCompletion" in outcome.error
