"""Dispatch receipt stores: persist once, settle once, for the engine's stores and for a
Python durable store reached through its trampoline from an engine thread."""

import sqlite3
import subprocess
import sys
import textwrap

import pytest


def dispatch_receipt(tv, dispatch_id="d-1", model="model-a"):
    data = tv.ProviderDispatchReceiptData()
    data.dispatch_id = dispatch_id
    data.provider_binding_identity = "binding"
    data.model = model
    return tv.ProviderDispatchReceipt.create(data)


def outcome_receipt(tv, receipt, state=None, dispatch_id=None, error=""):
    data = tv.ProviderDispatchOutcomeReceiptData()
    data.dispatch_id = dispatch_id or receipt.dispatch_id
    data.dispatch_receipt_id = receipt.id
    data.state = state or tv.ProviderDispatchState.Succeeded
    data.error = error
    return tv.ProviderDispatchOutcomeReceipt.create(data)


def python_durable_store(tv):
    """A durable store written in Python, keeping the engine stores' rules in dicts."""

    class DictStore(tv.DurableProviderDispatchReceiptStore):
        def __init__(self):
            super().__init__()
            self.receipts, self.outcomes = {}, {}

        def persist(self, receipt):
            stored = self.receipts.setdefault(receipt.dispatch_id, receipt)
            if stored is receipt:
                return tv.ProviderDispatchReceiptPutResult.Stored
            same = stored.id == receipt.id
            return tv.ProviderDispatchReceiptPutResult.AlreadyPresent if same else tv.ProviderDispatchReceiptPutResult.Conflict

        def settle(self, dispatch_id, outcome):
            receipt = self.receipts.get(dispatch_id)
            if receipt is None:
                return tv.ProviderDispatchOutcomePutResult.MissingDispatch
            stored = self.outcomes.setdefault(dispatch_id, outcome)
            if receipt.id != outcome.dispatch_receipt_id or stored.id != outcome.id:
                return tv.ProviderDispatchOutcomePutResult.Conflict
            return tv.ProviderDispatchOutcomePutResult.Stored if stored is outcome else tv.ProviderDispatchOutcomePutResult.AlreadyPresent

        def outcome(self, dispatch_id, dispatch_receipt_id):
            found = self.outcomes.get(dispatch_id)
            return found if found is not None and found.dispatch_receipt_id == dispatch_receipt_id else None

    return DictStore()


class Calls:
    """The four operations as a caller reaches them: the Python methods of an engine store,
    or the engine interfaces on an engine thread for a durable one."""

    def __init__(self, tv, internals, kind, tmp_path):
        self.engine = kind != "memory"
        if kind == "memory":
            self.store = tv.InMemoryProviderDispatchReceiptStore()
        elif kind == "sqlite":
            self.store = tv.SQLiteProviderDispatchReceiptStore(str(tmp_path / "dispatch.db"))
        else:
            self.store = python_durable_store(tv)
        self.python = kind == "python"
        self.internals = internals

    def persist(self, receipt):
        return self.internals.engine_persist(self.store, receipt) if self.engine else self.store.persist(receipt)

    def settle(self, dispatch_id, outcome):
        if self.engine:
            return self.internals.engine_settle(self.store, dispatch_id, outcome)
        return self.store.settle(dispatch_id, outcome)

    def outcome(self, dispatch_id, receipt_id):
        if self.engine:
            return self.internals.engine_outcome(self.store, dispatch_id, receipt_id)
        return self.store.outcome(dispatch_id, receipt_id)

    def state(self, dispatch_id):
        return self.internals.engine_state(self.store, dispatch_id) if self.engine else self.store.state(dispatch_id)


@pytest.fixture(params=["memory", "sqlite", "python"])
def calls(request, native, internals, tmp_path):
    return Calls(native, internals, request.param, tmp_path)


def _scenario(tv, calls, case):
    """Runs a case; returns (result of its last call, state the store then reports)."""
    sent = dispatch_receipt(tv)
    if case == "persist":
        result = calls.persist(sent)
    elif case == "persist again":
        calls.persist(sent)
        result = calls.persist(dispatch_receipt(tv))
    elif case == "conflicting receipt":
        calls.persist(sent)
        result = calls.persist(dispatch_receipt(tv, model="model-b"))
    elif case == "settle without dispatch":
        result = calls.settle("d-1", outcome_receipt(tv, sent))
    elif case == "settle":
        calls.persist(sent)
        result = calls.settle("d-1", outcome_receipt(tv, sent))
    elif case == "settle again":
        calls.persist(sent)
        calls.settle("d-1", outcome_receipt(tv, sent))
        result = calls.settle("d-1", outcome_receipt(tv, sent))
    elif case == "settle differently":
        calls.persist(sent)
        calls.settle("d-1", outcome_receipt(tv, sent))
        result = calls.settle("d-1", outcome_receipt(tv, sent, tv.ProviderDispatchState.Failed, error="boom"))
    elif case == "outcome of another receipt":
        calls.persist(sent)
        other = dispatch_receipt(tv, model="model-b")
        result = calls.settle("d-1", outcome_receipt(tv, other))
    else:
        raise AssertionError(case)
    return result, calls.state("d-1")


@pytest.mark.parametrize("case, result, state", [
    ("persist", "ProviderDispatchReceiptPutResult.Stored", "AdmittedPending"),
    ("persist again", "ProviderDispatchReceiptPutResult.AlreadyPresent", "AdmittedPending"),
    ("conflicting receipt", "ProviderDispatchReceiptPutResult.Conflict", "AdmittedPending"),
    ("settle without dispatch", "ProviderDispatchOutcomePutResult.MissingDispatch", "Missing"),
    ("settle", "ProviderDispatchOutcomePutResult.Stored", "Succeeded"),
    ("settle again", "ProviderDispatchOutcomePutResult.AlreadyPresent", "Succeeded"),
    ("settle differently", "ProviderDispatchOutcomePutResult.Conflict", "Succeeded"),
    ("outcome of another receipt", "ProviderDispatchOutcomePutResult.Conflict", "AdmittedPending"),
])
def test_dispatch_scenarios(native, calls, case, result, state):
    got, got_state = _scenario(native, calls, case)
    enum_name, member = result.split(".")
    assert got == getattr(getattr(native, enum_name), member)
    # A Python durable store has no state the engine can ask for: it never says "not yet sent".
    expected_state = "Unavailable" if calls.python else state
    assert got_state == getattr(native.ProviderDispatchState, expected_state)


def test_outcome_matches_dispatch_and_receipt(native, calls):
    sent = dispatch_receipt(native)
    calls.persist(sent)
    settled = outcome_receipt(native, sent, native.ProviderDispatchState.Failed, error="timeout")
    calls.settle("d-1", settled)
    found = calls.outcome("d-1", sent.id)
    assert (found.id, found.state, found.error) == (settled.id, native.ProviderDispatchState.Failed, "timeout")
    assert calls.outcome("d-1", "sha256:" + "0" * 64) is None
    assert calls.outcome("d-2", sent.id) is None


@pytest.mark.parametrize("kind", ["memory", "sqlite"])
def test_engine_stores_refuse_outcomes_that_settle_nothing(native, internals, tmp_path, kind):
    calls = Calls(native, internals, kind, tmp_path)
    sent = dispatch_receipt(native)
    calls.persist(sent)
    with pytest.raises(ValueError, match="belongs to dispatch 'd-9'"):
        calls.settle("d-1", outcome_receipt(native, sent, dispatch_id="d-9"))
    for state in ("Unavailable", "Missing", "AdmittedPending"):
        with pytest.raises(ValueError, match="settles nothing"):
            calls.settle("d-1", outcome_receipt(native, sent, getattr(native.ProviderDispatchState, state)))
    assert calls.state("d-1") == native.ProviderDispatchState.AdmittedPending


# --- the trampoline ----------------------------------------------------------------------------

@pytest.mark.parametrize("operation", ["persist", "settle", "outcome"])
def test_missing_operations_name_the_pure_virtual_function(native, internals, operation):
    store = native.DurableProviderDispatchReceiptStore()
    sent = dispatch_receipt(native)
    call = {
        "persist": lambda: internals.engine_persist(store, sent),
        "settle": lambda: internals.engine_settle(store, "d-1", outcome_receipt(native, sent)),
        "outcome": lambda: internals.engine_outcome(store, "d-1", sent.id),
    }[operation]
    message = f'Tried to call pure virtual function "DurableProviderDispatchReceiptStore::{operation}"'
    with pytest.raises(RuntimeError) as raised:
        call()
    assert str(raised.value) == message


def test_python_store_base_calls(native, internals):
    sent = dispatch_receipt(native)
    with pytest.raises(RuntimeError, match='"DurableProviderDispatchReceiptStore::persist"'):
        native.DurableProviderDispatchReceiptStore().persist(sent)

    class Delegating(native.DurableProviderDispatchReceiptStore):
        def persist(self, receipt):
            return super().persist(receipt)

        def state(self, dispatch_id):
            return native.ProviderDispatchState.Succeeded

    store = Delegating()
    with pytest.raises(RuntimeError, match='"DurableProviderDispatchReceiptStore::persist"'):
        internals.engine_persist(store, sent)
    assert store.state("d-1") == native.ProviderDispatchState.Succeeded  # Python callers reach it
    assert internals.engine_state(store, "d-1") == native.ProviderDispatchState.Unavailable
    assert internals.engine_state_keyed(store, "key", "d-1") == native.ProviderDispatchState.Unavailable
    plain = python_durable_store(native)
    assert plain.state("anything") == native.ProviderDispatchState.Unavailable
    assert internals.engine_persist_keyed(plain, "key", sent) == native.ProviderDispatchReceiptPutResult.Stored
    assert plain.receipts["d-1"].id == sent.id


class Refusal(Exception):
    pass


CAST_ERROR = ("Unable to cast Python instance of type {} to C++ type '?' (#define PYBIND11_DETAILED_ERROR_MESSAGES "
              "or compile in debug mode for details)")


@pytest.mark.parametrize("returned, type_text", [
    (lambda tv: 0, "<class 'int'>"),
    (lambda tv: "Stored", "<class 'str'>"),
    (lambda tv: tv.ProviderDispatchOutcomePutResult.Stored,
     "<class 'tovaline_engine._tovaline.ProviderDispatchOutcomePutResult'>"),
])
def test_persist_must_return_a_put_result(native, internals, returned, type_text):
    class Wrong(native.DurableProviderDispatchReceiptStore):
        def persist(self, receipt):
            return returned(native)

    with pytest.raises(RuntimeError) as raised:
        internals.engine_persist(Wrong(), dispatch_receipt(native))
    assert str(raised.value) == CAST_ERROR.format(type_text)


def test_python_errors_and_bad_overrides_cross_the_engine(native, internals):
    class Raising(native.DurableProviderDispatchReceiptStore):
        def persist(self, receipt):
            raise Refusal(receipt.dispatch_id)

        def outcome(self, dispatch_id, dispatch_receipt_id):
            return "not an outcome"

    with pytest.raises(Refusal, match="d-1"):
        internals.engine_persist(Raising(), dispatch_receipt(native))
    with pytest.raises(RuntimeError) as raised:
        internals.engine_outcome(Raising(), "d-1", "r")
    assert str(raised.value) == CAST_ERROR.format("<class 'str'>")

    class NotCallable(native.DurableProviderDispatchReceiptStore):
        persist = 5

    with pytest.raises(TypeError, match="Object of type 'int' is not an instance of 'function'"):
        internals.engine_persist(NotCallable(), dispatch_receipt(native))


def test_trampoline_hands_python_new_objects(native, internals):
    seen = []

    class Recording(native.DurableProviderDispatchReceiptStore):
        def persist(self, receipt):
            seen.append(receipt)
            return native.ProviderDispatchReceiptPutResult.Stored

        def settle(self, dispatch_id, outcome):
            seen.append((dispatch_id, outcome))
            return native.ProviderDispatchOutcomePutResult.Stored

        def outcome(self, dispatch_id, dispatch_receipt_id):
            seen.append((dispatch_id, dispatch_receipt_id))
            return None

    store = Recording()
    sent = dispatch_receipt(native)
    internals.engine_persist(store, sent)
    internals.engine_settle(store, "d-1", outcome_receipt(native, sent))
    assert internals.engine_outcome(store, "d-1", sent.id) is None
    assert seen[0] is not sent and seen[0].id == sent.id
    assert seen[1][0] == "d-1" and seen[1][1].dispatch_receipt_id == sent.id
    assert seen[2] == ("d-1", sent.id)


# --- classes and arguments ---------------------------------------------------------------------

def test_store_classes_and_arguments(native, tmp_path):
    with pytest.raises(TypeError):
        native.ProviderDispatchReceiptStore()
    memory = native.InMemoryProviderDispatchReceiptStore()
    durable = native.SQLiteProviderDispatchReceiptStore(database_path=str(tmp_path / "d.db"))
    assert not isinstance(memory, native.DurableProviderDispatchReceiptStore)
    assert isinstance(durable, native.DurableProviderDispatchReceiptStore)
    assert not hasattr(native.DurableProviderDispatchReceiptStore(), "settle")
    assert not hasattr(native.DurableProviderDispatchReceiptStore(), "outcome")
    sent = dispatch_receipt(native)
    for store in (memory, durable):
        with pytest.raises(TypeError):
            store.persist(receipt=sent)
        with pytest.raises(TypeError):
            store.state(dispatch_id="d-1")
        with pytest.raises(TypeError):
            store.outcome("d-1", None)
        with pytest.raises(TypeError):
            store.settle("d-1", None)


def test_subclass_of_an_engine_store_changes_only_python_callers(native, internals, tmp_path):
    class Quiet(native.SQLiteProviderDispatchReceiptStore):
        def persist(self, receipt):
            return native.ProviderDispatchReceiptPutResult.Conflict

    store = Quiet(str(tmp_path / "d.db"))
    sent = dispatch_receipt(native)
    assert store.persist(sent) == native.ProviderDispatchReceiptPutResult.Conflict
    assert internals.engine_persist(store, sent) == native.ProviderDispatchReceiptPutResult.Stored


# --- the SQLite file ---------------------------------------------------------------------------

def test_sqlite_receipts_are_seen_by_another_process(native, tmp_path):
    path = tmp_path / "dispatch.db"
    store = native.SQLiteProviderDispatchReceiptStore(str(path))
    sent = dispatch_receipt(native)
    store.persist(sent)
    store.settle("d-1", outcome_receipt(native, sent))
    code = """
        import sys
        from tovaline_engine import _tovaline as tv
        store = tv.SQLiteProviderDispatchReceiptStore(sys.argv[1])
        data = tv.ProviderDispatchReceiptData()
        data.dispatch_id, data.provider_binding_identity, data.model = "d-1", "binding", "model-b"
        print(store.state("d-1").name, store.persist(tv.ProviderDispatchReceipt.create(data)).name,
              store.outcome("d-1", sys.argv[2]).state.name)
    """
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code), str(path), sent.id], capture_output=True,
                            text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["Succeeded", "Conflict", "Succeeded"]


@pytest.mark.parametrize("table, column", [
    ("tovaline_dispatch_receipts", "receipt"),
    ("tovaline_dispatch_receipts", "receipt_id"),
    ("tovaline_dispatch_outcomes", "outcome"),
])
def test_sqlite_row_changed_behind_the_store_is_refused(native, tmp_path, table, column):
    path = tmp_path / "dispatch.db"
    store = native.SQLiteProviderDispatchReceiptStore(str(path))
    sent = dispatch_receipt(native)
    store.persist(sent)
    store.settle("d-1", outcome_receipt(native, sent))
    with sqlite3.connect(path) as db:
        db.execute(f"UPDATE {table} SET {column} = replace({column}, 'e', 'E')")
    with pytest.raises(RuntimeError, match="changed outside the store"):
        store.state("d-1")
    with pytest.raises(RuntimeError, match="changed outside the store"):
        store.persist(sent) if table == "tovaline_dispatch_receipts" else store.outcome("d-1", sent.id)


@pytest.mark.parametrize("change", ["receipt deleted", "outcome of another receipt"])
def test_sqlite_outcome_left_without_its_receipt_refuses_the_dispatch(native, tmp_path, change):
    """A settled dispatch whose receipt row went away (or was swapped) must never read as unsent:
    a persist that answered Stored would let the request go out a second time."""
    path = tmp_path / "dispatch.db"
    store = native.SQLiteProviderDispatchReceiptStore(str(path))
    sent = dispatch_receipt(native)
    store.persist(sent)
    store.settle("d-1", outcome_receipt(native, sent))
    other = dispatch_receipt(native, model="model-b")
    with sqlite3.connect(path) as db:
        if change == "receipt deleted":
            db.execute("DELETE FROM tovaline_dispatch_receipts")
        else:
            db.execute("UPDATE tovaline_dispatch_receipts SET receipt_id = ?, receipt = ?",
                       (other.id, other.serialize_canonical()))
    for call in (lambda: store.persist(sent), lambda: store.persist(other), lambda: store.state("d-1"),
                 lambda: store.outcome("d-1", sent.id), lambda: store.settle("d-1", outcome_receipt(native, other))):
        with pytest.raises(RuntimeError, match="outcome of dispatch 'd-1' was changed outside the store"):
            call()


def test_context_and_dispatch_stores_share_one_file(native, tmp_path):
    path = str(tmp_path / "runtime.db")
    context = native.SQLiteContextStore(path)
    dispatch = native.SQLiteProviderDispatchReceiptStore(path)
    dispatch.persist(dispatch_receipt(native))
    feed = native.ContextStoreFeed("o", "f")
    from feeds import append_chain

    append_chain(native, context, feed, 2)
    assert native.SQLiteProviderDispatchReceiptStore(path).state("d-1") == native.ProviderDispatchState.AdmittedPending
    assert native.SQLiteContextStore(path).history_head(feed).sequence == 2
