"""How a Python subclass of CheckpointStore serves the engine: missing methods,
super() calls, results of the wrong type, and which classes the engine sees."""

import pytest

from tovaline_engine import _tovaline as native

ops = native.CheckpointStore

PURE = ["save", "load_latest", "load_by_id", "list", "delete_thread"]


def pure_message(name):
    return f'Tried to call pure virtual function "CheckpointStore::{name}"'


def call(store, name):
    """Calls operation `name` of `store` through the engine's interface."""
    cp = native.Checkpoint()
    arguments = {
        "save": (cp,),
        "load_latest": ("t",),
        "load_by_id": ("cp",),
        "list": ("t",),
        "delete_thread": ("t",),
        "put_writes": ("t", "cp", native.PendingWrite()),
        "get_writes": ("t", "cp"),
        "clear_writes": ("t", "cp"),
    }[name]
    return getattr(ops, name)(store, *arguments)


class Empty(native.CheckpointStore):
    pass


@pytest.mark.parametrize("name", PURE)
def test_a_missing_required_method_raises_naming_it(name):
    with pytest.raises(RuntimeError) as raised:
        call(Empty(), name)
    assert str(raised.value) == pure_message(name)
    with pytest.raises(RuntimeError, match="pure virtual"):
        getattr(Empty(), name)(*([native.Checkpoint()] if name == "save" else ["t"]))


def test_missing_pending_write_methods_do_nothing():
    store = Empty()
    assert call(store, "put_writes") is None
    assert call(store, "clear_writes") is None
    assert call(store, "get_writes") == []
    assert store.get_writes("t", "cp") == []


class SuperCalling(native.CheckpointStore):
    def save(self, checkpoint):
        return super().save(checkpoint)

    def put_writes(self, thread_id, parent_checkpoint_id, write):
        self.put = True
        return super().put_writes(thread_id, parent_checkpoint_id, write)


def test_super_calls_get_the_base_behaviour():
    store = SuperCalling()
    with pytest.raises(RuntimeError) as raised:
        call(store, "save")
    assert str(raised.value) == pure_message("save")
    assert call(store, "put_writes") is None
    assert store.put


class Returning(native.CheckpointStore):
    """Returns whatever the test put in `result` from every reading method."""

    def __init__(self, result):
        super().__init__()
        self.result = result

    def load_latest(self, thread_id):
        return self.result

    def load_by_id(self, checkpoint_id):
        return self.result

    def list(self, thread_id, limit):
        return self.result

    def get_writes(self, thread_id, parent_checkpoint_id):
        return self.result


def make_checkpoint(checkpoint_id):
    cp = native.Checkpoint()
    cp.id = checkpoint_id
    return cp


def make_write(task_id):
    write = native.PendingWrite()
    write.task_id = task_id
    return write


@pytest.mark.parametrize(
    "name, result",
    [
        ("load_latest", {"id": "x"}),
        ("load_by_id", "x"),
        ("list", "not a list"),
        ("list", b"bytes"),
        ("list", 42),
        ("list", [make_checkpoint("a"), {"id": "b"}]),
        ("get_writes", [make_checkpoint("not a write")]),
        ("get_writes", None),
    ],
)
def test_results_of_the_wrong_type_are_cast_errors(name, result):
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
        call(Returning(result), name)


@pytest.mark.parametrize(
    "make_result",
    [
        lambda items: items,
        lambda items: tuple(items),
        lambda items: (item for item in items),
        lambda items: map(lambda item: item, items),
        lambda items: {index: item for index, item in enumerate(items)}.values(),
    ],
    ids=["list", "tuple", "generator", "map", "dict_values"],
)
def test_lists_may_come_as_any_iterable_in_order(make_result):
    checkpoints = [make_checkpoint("a"), make_checkpoint("b"), make_checkpoint("c")]
    assert [cp.id for cp in call(Returning(make_result(checkpoints)), "list")] == ["a", "b", "c"]
    writes = [make_write("x"), make_write("y")]
    assert [w.task_id for w in call(Returning(make_result(writes)), "get_writes")] == ["x", "y"]


def test_none_from_a_load_means_no_checkpoint():
    assert call(Returning(None), "load_latest") is None
    assert call(Returning(None), "load_by_id") is None


def test_records_a_python_store_returns_are_copied_not_taken():
    kept = make_checkpoint("kept")
    kept.channel_values = {"x": 1}
    store = Returning(kept)
    for name in ("load_latest", "load_by_id"):
        loaded = call(store, name)
        assert loaded is not kept
        assert loaded.id == "kept"
    store.result = [kept]
    assert call(store, "list")[0].channel_values == {"x": 1}
    assert kept.id == "kept" and kept.channel_values == {"x": 1}  # the store's own object is intact


def test_python_errors_reach_the_caller_unchanged():
    class Failing(native.CheckpointStore):
        def load_latest(self, thread_id):
            raise KeyError(thread_id)

    with pytest.raises(KeyError, match="t"):
        call(Failing(), "load_latest")


def test_save_receives_a_copy_of_the_checkpoint():
    received = []

    class Recording(native.CheckpointStore):
        def save(self, checkpoint):
            received.append(checkpoint)

    original = make_checkpoint("cp")
    ops.save(Recording(), original)
    original.id = "changed afterwards"
    assert received[0].id == "cp"


def test_the_exact_base_class_raises_instead_of_dropping_checkpoints():
    base = native.CheckpointStore()
    for name in PURE:
        with pytest.raises(RuntimeError, match=name):
            call(base, name)
    assert call(base, "get_writes") == []


def test_the_engine_stores_derive_from_the_interface():
    for cls in (native.InMemoryCheckpointStore, native.SqliteCheckpointStore, native.PostgresCheckpointStore):
        assert issubclass(cls, native.CheckpointStore)
