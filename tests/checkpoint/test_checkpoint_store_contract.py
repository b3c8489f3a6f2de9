"""One contract for every checkpoint store, seen through the engine's interface:
each operation is called as CheckpointStore.<operation>(store, ...), which is
how the engine reaches a store (a Python store through its trampoline)."""

import math
import secrets

import pytest

from tovaline_engine import _tovaline as native

from store_kinds import STORE_KINDS, make_store

ops = native.CheckpointStore


@pytest.fixture(params=STORE_KINDS)
def store(request):
    return make_store(request.param, request)


def checkpoint(thread_id, checkpoint_id, step=0, values=None, **fields):
    cp = native.Checkpoint()
    cp.thread_id = thread_id
    cp.id = checkpoint_id
    cp.step = step
    cp.channel_values = {} if values is None else values
    for name, value in fields.items():
        setattr(cp, name, value)
    return cp


FIELDS = [
    "id", "thread_id", "channel_values", "channel_versions", "parent_id", "current_node", "next_nodes",
    "interrupt_phase", "barrier_state", "metadata", "step", "timestamp", "schema_version",
]


def fields_of(cp):
    return {name: getattr(cp, name) for name in FIELDS}


def test_every_field_survives_save_and_load(store):
    original = checkpoint(
        "thread-1",
        "cp-2",
        step=7,
        values={"zeta": {"b": 1, "a": [True, None, 2.5]}, "messages": ["héllo", "日本"], "empty": {}},
        channel_versions={"zeta": 3, "messages": "v.7"},
        parent_id="cp-1",
        current_node="review",
        next_nodes=["b", "a", "b"],
        interrupt_phase=native.CheckpointPhase.NodeInterrupt,
        barrier_state={"join": {"left", "right"}, "gate": set()},
        metadata={"source": "loop", "writes": {"review": {"ok": False}}},
        timestamp=1_765_700_000_123,
        schema_version=4,
    )
    ops.save(store, original)
    for loaded in (ops.load_latest(store, "thread-1"), ops.load_by_id(store, "cp-2")):
        assert fields_of(loaded) == fields_of(original)
        assert list(loaded.channel_values) == ["zeta", "messages", "empty"]  # member order kept
        assert list(loaded.channel_values["zeta"]) == ["b", "a"]


def test_lists_newest_first_within_the_limit(store):
    for step in range(1, 4):
        ops.save(store, checkpoint("t", f"cp-{step}", step))
    ops.save(store, checkpoint("other", "cp-x"))

    assert [cp.id for cp in ops.list(store, "t")] == ["cp-3", "cp-2", "cp-1"]
    assert [cp.id for cp in ops.list(store, "t", 2)] == ["cp-3", "cp-2"]
    assert ops.list(store, "t", 0) == []
    assert ops.list(store, "nobody") == []
    assert ops.load_latest(store, "t").id == "cp-3"
    assert ops.load_latest(store, "nobody") is None
    assert ops.load_by_id(store, "cp-404") is None
    with pytest.raises(ValueError, match="limit must be non-negative"):
        ops.list(store, "t", -1)


def test_list_defaults_to_one_hundred(store):
    for step in range(105):
        ops.save(store, checkpoint("long", f"cp-{step:03}", step))
    listed = ops.list(store, "long")
    assert len(listed) == 100
    assert listed[0].id == "cp-104"


def test_returned_checkpoints_are_independent_copies(store):
    ops.save(store, checkpoint("t", "cp-1", values={"x": [1]}))
    first = ops.load_latest(store, "t")
    first.channel_values = {"x": "changed"}
    first.next_nodes = ["changed"]
    again = ops.load_latest(store, "t")
    assert again is not first
    assert again.channel_values == {"x": [1]}
    assert again.next_nodes == []


def test_delete_thread_removes_only_that_thread(store):
    ops.save(store, checkpoint("gone", "g-1", values={"x": 1}))
    ops.save(store, checkpoint("kept", "k-1", values={"x": 2}))
    ops.put_writes(store, "gone", "g-1", native.PendingWrite())
    ops.put_writes(store, "kept", "k-1", native.PendingWrite())

    ops.delete_thread(store, "gone")
    assert ops.list(store, "gone") == []
    assert ops.load_by_id(store, "g-1") is None
    assert ops.get_writes(store, "gone", "g-1") == []
    assert ops.load_latest(store, "kept").channel_values == {"x": 2}
    assert len(ops.get_writes(store, "kept", "k-1")) == 1
    ops.delete_thread(store, "never-existed")


def pending_write(task_id, step):
    write = native.PendingWrite()
    write.task_id = task_id
    write.task_path = f"path/{task_id}"
    write.node_name = f"node-{task_id}"
    write.writes = [["channel", step]]
    write.command = {"goto": "end"} if step == 2 else None
    write.sends = []
    write.step = step
    write.timestamp = 1000 + step
    return write


WRITE_FIELDS = ["task_id", "task_path", "node_name", "writes", "command", "sends", "step", "timestamp"]


def test_pending_writes_keep_arrival_order_per_checkpoint(store):
    sent = [pending_write("b", 1), pending_write("a", 2), pending_write("b", 3)]
    for write in sent:
        ops.put_writes(store, "t", "cp-1", write)
    ops.put_writes(store, "t", "cp-2", pending_write("c", 4))

    got = ops.get_writes(store, "t", "cp-1")
    assert [[getattr(w, f) for f in WRITE_FIELDS] for w in got] == [
        [getattr(w, f) for f in WRITE_FIELDS] for w in sent
    ]
    assert ops.get_writes(store, "t", "cp-404") == []
    ops.clear_writes(store, "t", "cp-1")
    assert ops.get_writes(store, "t", "cp-1") == []
    assert [w.task_id for w in ops.get_writes(store, "t", "cp-2")] == ["c"]


HOSTILE = [
    "'; DROP TABLE tovaline_checkpoints; --",
    '"quoted" \\ back\\slash ; semi;colon',
    "$1 ? ?1 :name %s {}",
    "Robert'); DELETE FROM tovaline_checkpoint_blobs WHERE ('1'='1",
]


@pytest.mark.parametrize("text", HOSTILE)
def test_hostile_text_is_stored_verbatim(store, text):
    ops.save(store, checkpoint(text, text + "#id", values={text: text}, metadata={text: text}, next_nodes=[text]))
    write = native.PendingWrite()
    write.task_id = text
    ops.put_writes(store, text, text + "#id", write)

    loaded = ops.load_by_id(store, text + "#id")
    assert (loaded.thread_id, loaded.channel_values, loaded.metadata, loaded.next_nodes) == (
        text, {text: text}, {text: text}, [text]
    )
    assert [w.task_id for w in ops.get_writes(store, text, text + "#id")] == [text]
    assert [cp.id for cp in ops.list(store, text)] == [text + "#id"]


def same_value(a, b):
    """Equality that counts NaN equal to NaN (and keeps the type: 1.0 is not 1)."""
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return list(a) == list(b) and all(same_value(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same_value(x, y) for x, y in zip(a, b))
    return a == b


NON_FINITE = {
    "nan": float("nan"),
    "inf": [float("inf"), -float("inf"), 1.5],
    "nested": {"score": float("-inf"), "ok": [0.0, -0.0, {"x": float("nan")}]},
    # Values that look like the stored form of a non-finite float stay what they are.
    "lookalike": {"$tovaline_float": "NaN"},
    "wrapped": {"$tovaline_object": {"$tovaline_float": "Infinity"}},
    "near": {"$tovaline_float": "NaN", "other": 1},
}


def test_non_finite_floats_and_lookalikes_survive_exactly(store):
    ops.save(store, checkpoint("t", "cp-1", values=NON_FINITE, metadata={"loss": float("nan")}))
    loaded = ops.load_latest(store, "t")
    assert same_value(loaded.channel_values, NON_FINITE)
    assert math.isnan(loaded.metadata["loss"])

    write = pending_write("a", 1)
    write.writes = [["score", float("inf")], ["lookalike", {"$tovaline_float": "-Infinity"}]]
    ops.put_writes(store, "t", "cp-1", write)
    (got,) = ops.get_writes(store, "t", "cp-1")
    assert same_value(got.writes, write.writes)


def test_ids_and_names_of_any_length(store):
    # Random text does not compress, so each of these is far beyond what a
    # database index entry can hold (about 2.7 kB in PostgreSQL).
    def long_text(prefix):
        return prefix + secrets.token_hex(4000)

    thread, other = long_text("thread-"), long_text("thread-")
    first, second, channel, task = long_text("cp-"), long_text("cp-"), long_text("channel-"), long_text("task-")
    ops.save(store, checkpoint(thread, first, values={channel: 1}))
    ops.save(store, checkpoint(thread, second, step=1, values={channel: 2}, parent_id=first))
    ops.save(store, checkpoint(thread, second, step=1, values={channel: 3}, parent_id=first))  # replaced in place
    ops.save(store, checkpoint(other, long_text("cp-")))
    write = native.PendingWrite()
    write.task_id = task
    ops.put_writes(store, thread, second, write)

    assert [(cp.id, cp.channel_values) for cp in ops.list(store, thread)] == [
        (second, {channel: 3}), (first, {channel: 1})
    ]
    assert ops.load_by_id(store, first).thread_id == thread
    assert [w.task_id for w in ops.get_writes(store, thread, second)] == [task]
    ops.clear_writes(store, thread, second)
    assert ops.get_writes(store, thread, second) == []
    ops.delete_thread(store, thread)
    assert ops.list(store, thread) == []
    assert len(ops.list(store, other)) == 1


def test_ids_differing_only_in_escapes_stay_apart(store):
    ids = ["\\001", "\x01", "\\\\001", "\\", "\\\\"]
    for index, thread in enumerate(ids):
        ops.save(store, checkpoint(thread, f"cp-{index}"))
    assert [[cp.id for cp in ops.list(store, thread)] for thread in ids] == [[f"cp-{i}"] for i in range(len(ids))]
