"""Reading a long thread's history from PostgreSQL costs the same per
checkpoint however long the thread is: the server's own counters show how many
channel-value rows one read touched."""

import time

import pytest

from tovaline_engine import _tovaline as native

CHANNELS = 2  # every checkpoint below refers to this many channel values


def save_thread(store, thread_id, length):
    for step in range(length):
        cp = native.Checkpoint()
        cp.thread_id = thread_id
        cp.id = f"{thread_id}-{step}"
        cp.step = step
        cp.channel_values = {"messages": ["an unchanged list"] * 5, "step": step}
        cp.channel_versions = {"messages": 1, "step": step}
        store.save(cp)


def wait_for_sessions_to_end(database, timeout=30.0):
    """A session hands its table counters to the server as it exits: once the
    store's sessions are gone, what they read shows in pg_stat_user_tables."""
    deadline = time.monotonic() + timeout
    while database.query(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
        "AND backend_type = 'client backend' AND pid <> pg_backend_pid()"
    ) != "0":
        assert time.monotonic() < deadline, "the store's sessions did not end"
        time.sleep(0.05)


def blob_rows_read(database):
    return int(database.query(
        "SELECT coalesce(seq_tup_read, 0) + coalesce(idx_tup_fetch, 0) FROM pg_stat_user_tables "
        "WHERE relname = 'tovaline_checkpoint_blobs'"
    ))


@pytest.fixture
def long_thread(pg_database):
    writer = native.PostgresCheckpointStore(pg_database.uri, 1)
    save_thread(writer, "long", 300)
    save_thread(writer, "other", 300)  # rows of another thread must not be read either
    del writer
    wait_for_sessions_to_end(pg_database)
    return pg_database


def rows_read_by(database, read):
    before = blob_rows_read(database)
    reader = native.PostgresCheckpointStore(database.uri, 1)
    result = read(reader)
    del reader
    wait_for_sessions_to_end(database)
    return result, blob_rows_read(database) - before


@pytest.mark.timeout(120)
@pytest.mark.parametrize(
    "read, checkpoints",
    [
        (lambda store: store.list("long", 1000), 300),
        (lambda store: store.list("long", 40), 40),
        (lambda store: store.list("long", 1), 1),
        (lambda store: [store.load_latest("long")], 1),
        (lambda store: [store.load_by_id("long-150")], 1),
    ],
    ids=["whole history", "limited history", "limit 1", "latest", "by id"],
)
def test_a_history_read_touches_each_needed_value_row_once(long_thread, read, checkpoints):
    found, rows = rows_read_by(long_thread, read)
    assert len(found) == checkpoints
    assert all(cp.thread_id == "long" for cp in found)
    assert found[0].channel_values["messages"] == ["an unchanged list"] * 5
    assert [cp.channel_values["step"] for cp in found] == [cp.step for cp in found]
    # Consecutive checkpoints share the unchanged list, so at most one row per
    # channel of each listed checkpoint is needed.
    assert rows <= CHANNELS * checkpoints
