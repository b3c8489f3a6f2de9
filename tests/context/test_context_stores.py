"""Context stores: compare-and-set history feeds, captured ranges, artifacts per owner,
and the SQLite file shared across processes."""

import os
import signal
import sqlite3
import subprocess
import sys
import textwrap

import pytest

from feeds import append_chain, artifact, history_record


@pytest.fixture(params=["memory", "sqlite"])
def store(request, native, tmp_path):
    if request.param == "memory":
        return native.InMemoryContextStore()
    return native.SQLiteContextStore(str(tmp_path / "context.db"))


@pytest.fixture
def feed(native):
    return native.ContextStoreFeed("owner-1", "feed-1")


def run_python(code, *args, timeout=60):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)], capture_output=True,
                          text=True, timeout=timeout)


# --- records -----------------------------------------------------------------------------------

def test_feed_head_and_range_records(native):
    assert (native.ContextStoreFeed(owner_id="o", feed_id="f").owner_id,
            native.ContextStoreFeed("o", "f").feed_id) == ("o", "f")
    with pytest.raises(TypeError):
        native.ContextStoreFeed("o")
    head = native.ContextStoreHead()
    assert (head.sequence, head.record_id) == (0, None)
    head.record_id = "r"
    head.record_id = None
    assert head.record_id is None
    window = native.ContextHistoryRange()
    window.from_sequence = 2**64 - 1
    for bad in (-1, 2**64, 1.5):
        with pytest.raises(TypeError):
            window.from_sequence = bad
    assert window.from_sequence == 2**64 - 1


def test_store_classes(native, tmp_path):
    for abstract in (native.ContextStore, native.DurableContextStore):
        with pytest.raises(TypeError):
            abstract()
    assert not isinstance(native.InMemoryContextStore(), native.DurableContextStore)
    assert isinstance(native.SQLiteContextStore(database_path=str(tmp_path / "c.db")), native.DurableContextStore)
    operations = ["append_history", "history_head", "snapshot_history", "hydrate_history", "put_artifact",
                  "get_artifact"]
    for name in operations:
        base = native.ContextStore.__dict__[name]
        assert getattr(native.SQLiteContextStore, name) is base
        assert getattr(native.DurableContextStore, name) is base
        assert native.InMemoryContextStore.__dict__[name] is not base


def test_arguments_are_positional_and_records_required(native, store, feed):
    with pytest.raises(TypeError):
        store.append_history(feed, None, None)
    with pytest.raises(TypeError):
        store.history_head(feed=feed)
    with pytest.raises(TypeError):
        store.snapshot_history(feed, -1, 0)


# --- appends -----------------------------------------------------------------------------------

def _append_case(tv, store, feed, case):
    """Two records on the feed, then the case's append; returns its result."""
    first, second = append_chain(tv, store, feed, 2)
    if case == "retry of the head":
        return store.append_history(feed, second, second.id)
    if case == "retry with the old expected head":
        return store.append_history(feed, second, first.id)
    if case == "retry of an older record":
        return store.append_history(feed, first, None)
    if case == "next record":
        return store.append_history(feed, history_record(tv, feed.feed_id, 3, second.id), second.id)
    if case == "wrong expected head":
        return store.append_history(feed, history_record(tv, feed.feed_id, 3, second.id), first.id)
    if case == "expected head of an empty feed":
        return store.append_history(feed, history_record(tv, feed.feed_id, 3, second.id), None)
    if case == "sequence gap":
        return store.append_history(feed, history_record(tv, feed.feed_id, 4, second.id), second.id)
    if case == "other record at a held sequence":
        return store.append_history(feed, history_record(tv, feed.feed_id, 2, first.id, content="fork"), first.id)
    if case == "predecessor not the head":
        return store.append_history(feed, history_record(tv, feed.feed_id, 3, first.id), second.id)
    raise AssertionError(case)


@pytest.mark.parametrize("case, result", [
    ("next record", "Appended"),
    ("retry of the head", "AlreadyPresent"),
    ("retry with the old expected head", "AlreadyPresent"),
    ("retry of an older record", "AlreadyPresent"),
    ("wrong expected head", "Conflict"),
    ("expected head of an empty feed", "Conflict"),
    ("sequence gap", "Conflict"),
    ("other record at a held sequence", "Conflict"),
    ("predecessor not the head", "Conflict"),
])
def test_append_scenarios(native, store, feed, case, result):
    assert _append_case(native, store, feed, case) == getattr(native.ContextStoreAppendResult, result)
    head = store.history_head(feed)
    assert head.sequence == (3 if result == "Appended" else 2)


def test_first_append_and_refused_records(native, store, feed):
    assert store.history_head(feed).record_id is None
    first = history_record(native, feed.feed_id, 1, None)
    assert store.append_history(feed, first, None) == native.ContextStoreAppendResult.Appended
    head = store.history_head(feed)
    assert (head.sequence, head.record_id) == (1, first.id)
    head.sequence = 9
    assert store.history_head(feed).sequence == 1
    with pytest.raises(ValueError, match="belongs to feed 'other'"):
        store.append_history(feed, history_record(native, "other", 2, first.id), first.id)
    with pytest.raises(ValueError, match="starts at 1"):
        store.append_history(native.ContextStoreFeed("owner-1", "fresh"),
                             history_record(native, "fresh", 0, None), None)


def test_feeds_are_separate_per_owner(native, store):
    mine, theirs = native.ContextStoreFeed("a", "f"), native.ContextStoreFeed("b", "f")
    append_chain(native, store, mine, 3)
    assert store.history_head(theirs).sequence == 0
    append_chain(native, store, theirs, 1)
    assert store.history_head(mine).sequence == 3


# --- ranges ------------------------------------------------------------------------------------

def test_snapshot_then_hydrate(native, store, feed):
    records = append_chain(native, store, feed, 5)
    window = store.snapshot_history(feed, 2, 4)
    assert (window.owner_id, window.feed_id, window.from_sequence, window.through_sequence) == ("owner-1", "feed-1", 2, 4)
    assert window.digest.startswith("sha256:") and window.digest in window.artifact_uri
    text = store.hydrate_history(window)
    assert [native.RuntimeHistoryRecord.parse(line).id for line in text.splitlines()] == [r.id for r in records[1:4]]
    append_chain(native, store, feed, 2)  # later appends leave a captured range as it was
    assert store.hydrate_history(window) == text
    empty = store.snapshot_history(feed, 0, 0)
    assert store.hydrate_history(empty) == ""


@pytest.mark.parametrize("field, value", [
    ("digest", "sha256:" + "0" * 64),
    ("artifact_uri", "file:///etc/passwd"),
    ("through_sequence", 3),
    ("from_sequence", 1),
    ("owner_id", "someone-else"),
])
def test_tampered_range_is_refused(native, store, feed, field, value):
    append_chain(native, store, feed, 5)
    window = store.snapshot_history(feed, 2, 4)
    setattr(window, field, value)
    with pytest.raises(ValueError):
        store.hydrate_history(window)


@pytest.mark.parametrize("bounds", [(0, 2), (3, 2), (2, 6), (6, 6), (1, 2**64 - 1)])
def test_snapshot_outside_the_feed_is_refused(native, store, feed, bounds):
    append_chain(native, store, feed, 5)
    with pytest.raises(ValueError, match="is not a stretch"):
        store.snapshot_history(feed, *bounds)


# --- artifacts ---------------------------------------------------------------------------------

def test_artifacts_are_kept_per_owner(native, store):
    summary = artifact(native, {"summary": "earlier turns"})
    assert store.put_artifact("a", summary) == native.ContextArtifactPutResult.Stored
    assert store.put_artifact("a", summary) == native.ContextArtifactPutResult.AlreadyPresent
    assert store.get_artifact("a", summary.id).serialize_canonical() == summary.serialize_canonical()
    assert store.get_artifact("b", summary.id) is None
    assert store.get_artifact("a", "sha256:" + "0" * 64) is None
    assert store.put_artifact("b", summary) == native.ContextArtifactPutResult.Stored


def test_subclass_methods_reach_only_python_callers(native, tmp_path):
    class Hiding(native.InMemoryContextStore):
        def get_artifact(self, owner_id, artifact_id):
            return None

    from feeds import epoch

    store = Hiding()
    feed = native.ContextStoreFeed("o", "f")
    append_chain(native, store, feed, 1)
    kept = artifact(native, "kept")
    store.put_artifact("o", kept)
    assert store.get_artifact("o", kept.id) is None
    params, receipt = native.RuntimeTurnAssembler(store).assemble(
        "o", epoch(native, store, feed, 1, 1, [kept]), native.CompletionParams("m", []))
    assert receipt.artifact_ids == [kept.id]


# --- the SQLite file ---------------------------------------------------------------------------

def test_sqlite_file_is_created_and_read_by_another_process(native, tmp_path, feed):
    path = tmp_path / "sub" / "context.db"
    with pytest.raises(RuntimeError, match="cannot open"):
        native.SQLiteContextStore(str(path))
    path = tmp_path / "context.db"
    store = native.SQLiteContextStore(str(path))
    records = append_chain(native, store, feed, 3)
    kept = artifact(native, "note")
    store.put_artifact("owner-1", kept)
    result = run_python("""
        import sys
        from tovaline_engine import _tovaline as tv
        store = tv.SQLiteContextStore(sys.argv[1])
        feed = tv.ContextStoreFeed("owner-1", "feed-1")
        print(store.history_head(feed).record_id)
        print(store.hydrate_history(store.snapshot_history(feed, 1, 3)).count("\\n"))
        print(store.get_artifact("owner-1", sys.argv[2]).id)
    """, path, kept.id)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == [records[-1].id, "3", kept.id]


APPENDER = """
    import sys
    from tovaline_engine import _tovaline as tv
    store = tv.SQLiteContextStore(sys.argv[1])
    feed = tv.ContextStoreFeed("owner-1", "feed-1")
    writer, count = sys.argv[2], int(sys.argv[3])
    appended = conflicts = 0
    while appended < count:
        head = store.history_head(feed)
        data = tv.RuntimeHistoryRecordData()
        data.feed_id, data.sequence, data.message_id = "feed-1", head.sequence + 1, f"{writer}-{appended}"
        data.message = tv.ChatMessage("user", f"{writer} {appended}")
        data.predecessor_id = head.record_id
        result = store.append_history(feed, tv.RuntimeHistoryRecord.create(data), head.record_id)
        if result == tv.ContextStoreAppendResult.Appended:
            appended += 1
            print(appended, flush=True)
        else:
            conflicts += 1
"""


def _linear_feed(native, store, feed):
    """The feed's records, after checking they form one chain."""
    head = store.history_head(feed)
    records = [native.RuntimeHistoryRecord.parse(line)
               for line in store.hydrate_history(store.snapshot_history(feed, 1, head.sequence)).splitlines()]
    previous = None
    for sequence, record in enumerate(records, start=1):
        assert (record.sequence, record.predecessor_id) == (sequence, previous)
        previous = record.id
    return records


def test_two_processes_appending_to_one_feed_leave_one_chain(native, tmp_path, feed):
    path = tmp_path / "context.db"
    native.SQLiteContextStore(str(path))
    writers = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(APPENDER), str(path), name, "60"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True) for name in ("a", "b")]
    for writer in writers:
        assert writer.wait(timeout=120) == 0, writer.stderr.read()
    records = _linear_feed(native, native.SQLiteContextStore(str(path)), feed)
    ids = sorted(r.message_id for r in records)
    assert ids == sorted([f"a-{i}" for i in range(60)] + [f"b-{i}" for i in range(60)])


def test_process_killed_mid_append_leaves_a_readable_store(native, tmp_path, feed):
    path = tmp_path / "context.db"
    native.SQLiteContextStore(str(path))
    writer = subprocess.Popen([sys.executable, "-c", textwrap.dedent(APPENDER), str(path), "a", "100000"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    for _ in range(50):  # well into its appends
        writer.stdout.readline()
    os.kill(writer.pid, signal.SIGKILL)
    writer.wait(timeout=60)
    store = native.SQLiteContextStore(str(path))
    records = _linear_feed(native, store, feed)
    assert len(records) >= 50
    append_chain(native, store, feed, 1)


@pytest.mark.parametrize("table, column", [
    ("tovaline_context_history", "record"),
    ("tovaline_context_history", "record_id"),
    ("tovaline_context_artifacts", "artifact"),
])
def test_sqlite_row_changed_behind_the_store_is_refused(native, tmp_path, feed, table, column):
    path = tmp_path / "context.db"
    store = native.SQLiteContextStore(str(path))
    append_chain(native, store, feed, 2)
    kept = artifact(native, "note")
    store.put_artifact("owner-1", kept)
    with sqlite3.connect(path) as db:
        db.execute(f"UPDATE {table} SET {column} = replace({column}, 'e', 'E')")
    with pytest.raises(RuntimeError, match="changed outside the store"):
        if table == "tovaline_context_artifacts":
            store.get_artifact("owner-1", kept.id)
        else:
            store.history_head(feed)
    if table == "tovaline_context_artifacts":
        assert store.put_artifact("owner-1", kept) == native.ContextArtifactPutResult.Conflict


@pytest.mark.parametrize("swapped, follows_on, first, last", [
    (1, True, 1, 3),   # the next record no longer follows on from it
    (2, True, 3, 3),   # ... also when the stretch starts right after it
    (3, False, 1, 3),  # the head does not follow on from the record before it
    (1, False, 1, 1),  # the first record names a predecessor
])
def test_sqlite_row_replaced_by_another_sound_record_is_refused(native, tmp_path, feed, swapped, follows_on, first,
                                                               last):
    """Each row still agrees with its own columns; only the chain of the feed shows the change."""
    path = tmp_path / "context.db"
    store = native.SQLiteContextStore(str(path))
    records = append_chain(native, store, feed, 3)
    if follows_on:
        predecessor = records[swapped - 2].id if swapped > 1 else None
    else:
        predecessor = None if swapped > 1 else records[2].id
    forged = history_record(native, feed.feed_id, swapped, predecessor, content="forged")
    assert store.hydrate_history(store.snapshot_history(feed, first, last)).count("\n") == last - first + 1
    with sqlite3.connect(path) as db:
        db.execute("UPDATE tovaline_context_history SET record_id = ?, record = ? WHERE sequence = ?",
                   (forged.id, forged.serialize_canonical(), swapped))
    with pytest.raises(RuntimeError, match="does not follow on from the record before it"):
        store.snapshot_history(feed, first, last)


def test_sqlite_refuses_a_newer_schema(native, tmp_path):
    path = tmp_path / "context.db"
    native.SQLiteContextStore(str(path))
    with sqlite3.connect(path) as db:
        db.execute("INSERT INTO tovaline_context_migrations (v) VALUES (99)")
    with pytest.raises(RuntimeError, match="newer than this engine supports"):
        native.SQLiteContextStore(str(path))
