"""The SQLite and PostgreSQL stores as Python builds them: constructors and
their errors, the pool, reconnection, de-duplicated channel values, and waits
for another connection's lock."""

import gc
import re
import sqlite3
import subprocess
import threading
import uuid

import pytest

import tovaline as tv
from tovaline_engine import _tovaline as native

import graph_fixtures
from pg_helpers import with_database


def checkpoint(thread_id, checkpoint_id, values):
    cp = native.Checkpoint()
    cp.thread_id = thread_id
    cp.id = checkpoint_id
    cp.channel_values = values
    return cp


def test_docstrings():
    assert native.SqliteCheckpointStore.__doc__.startswith(
        "Durable, single-file checkpoint store backed by SQLite (libsqlite3)."
    )
    assert native.SqliteCheckpointStore.blob_count.__doc__.startswith("Rows holding channel values, all threads")
    doc = native.PostgresCheckpointStore.__doc__
    assert doc.startswith("Durable, multi-process checkpoint store backed by PostgreSQL (libpq).")
    assert doc.endswith(
        "The constructor opens a fixed-size connection pool eagerly and runs DDL — credential or permission errors "
        "surface immediately rather than at first save()."
    )
    assert "tovaline_" in doc
    init_doc = native.PostgresCheckpointStore.__init__.__doc__
    assert "conn_str is any libpq connection URI (postgresql://" in init_doc
    assert "pool_size controls how many libpq backends the store opens; default 8" in init_doc
    assert native.PostgresCheckpointStore.pool_size.__doc__ == "Number of connections in the pool (set at construction)."
    assert native.PostgresCheckpointStore.reconnect_count.__doc__.startswith(
        "Cumulative number of pool slots replaced after a broken-connection detection"
    )


def test_sqlite_blob_count_counts_distinct_values_until_the_thread_goes(sqlite_path):
    store = native.SqliteCheckpointStore(sqlite_path)
    document = {"pages": ["a long page of text"] * 100}
    store.save(checkpoint("t", "cp-1", {"doc": document, "n": 1}))
    assert store.blob_count == 2
    store.save(checkpoint("t", "cp-2", {"doc": document, "n": 2}))  # doc unchanged
    assert store.blob_count == 3
    store.save(checkpoint("u", "cp-3", {"doc": document}))  # another thread keeps its own copy
    assert store.blob_count == 4
    store.delete_thread("t")
    assert store.blob_count == 1
    assert store.load_latest("u").channel_values == {"doc": document}


def test_sqlite_file_outlives_its_store_and_memory_does_not(sqlite_path):
    native.SqliteCheckpointStore(sqlite_path).save(checkpoint("t", "cp-1", {"x": 1}))
    assert native.SqliteCheckpointStore(sqlite_path).load_latest("t").channel_values == {"x": 1}
    native.SqliteCheckpointStore(":memory:").save(checkpoint("t", "cp-1", {"x": 1}))
    assert native.SqliteCheckpointStore(":memory:").load_latest("t") is None


@pytest.fixture
def chain_behind_a_held_lock(sqlite_path):
    """An engine on a SQLite file whose write lock another connection holds: (engine, that connection)."""
    graph_fixtures.register()
    engine = tv.GraphEngine.compile(graph_fixtures.chain(), tv.NodeContext(), tv.SqliteCheckpointStore(sqlite_path))
    holder = sqlite3.connect(sqlite_path, isolation_level=None, check_same_thread=False)
    holder.execute("BEGIN IMMEDIATE")
    yield engine, holder
    holder.close()


@pytest.mark.timeout(60)
def test_sqlite_run_waits_for_another_connections_lock_and_goes_on(chain_behind_a_held_lock):
    engine, holder = chain_behind_a_held_lock
    release = threading.Timer(0.3, holder.execute, ["ROLLBACK"])
    release.start()
    assert engine.run(tv.RunConfig(thread_id="t", input={})).output["trail"] == ["a", "b", "c"]
    release.join()
    assert len(engine.get_state_history("t")) == 4


@pytest.mark.timeout(60)
def test_sqlite_cancelling_a_run_ends_its_wait_for_another_connections_lock(chain_behind_a_held_lock):
    engine, holder = chain_behind_a_held_lock
    token = tv.CancelToken()
    config = tv.RunConfig(thread_id="t", input={})
    config.cancel_token = token
    cancel = threading.Timer(0.3, token.cancel)
    cancel.start()
    # The store stops waiting with "run cancelled while waiting for a lock ...";
    # the run fails with its own stop.
    with pytest.raises(RuntimeError, match=re.escape("run cancelled (thread 't', step 0)")):
        engine.run(config)  # without the cancel it would wait out the 30-second busy timeout
    cancel.join()
    holder.execute("ROLLBACK")
    assert engine.get_state_history("t") == []
    assert engine.run(tv.RunConfig(thread_id="t", input={})).output["trail"] == ["a", "b", "c"]


class TableLock:
    """Another session's lock on the tables of checkpoints and of their writes,
    held through psql until released, and at the latest `hold_for` seconds
    after it was taken."""

    def __init__(self, uri, hold_for=10):
        self.session = subprocess.Popen(["psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", uri],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.released = threading.Event()
        self.releasing = threading.Lock()  # the test and the timer may both release
        self.timer = threading.Timer(hold_for, self.release)

    def take(self):
        self.session.stdin.write("BEGIN; LOCK TABLE tovaline_checkpoints, tovaline_checkpoint_writes "
                                 "IN ACCESS EXCLUSIVE MODE; SELECT 'held';\n")
        self.session.stdin.flush()
        assert self.session.stdout.readline().strip() == "held"
        self.timer.start()

    def release(self):
        self.timer.cancel()
        with self.releasing:
            if not self.released.is_set():
                self.released.set()
                self.session.communicate("ROLLBACK;\n", timeout=60)


@pytest.fixture
def table_lock(pg_database):
    lock = TableLock(pg_database.uri)
    yield lock
    lock.release()


class LockThenCancel:
    """A node that has another session lock the checkpoint tables, then cancels its own run."""

    def __init__(self, lock, token):
        self.lock, self.token = lock, token

    def run(self, input):
        self.lock.take()
        self.token.cancel()
        return []

    def get_name(self):
        return "lock_then_cancel"


@pytest.mark.timeout(60)
@pytest.mark.parametrize("cancelled", ["while its save waits", "before its save"])
def test_postgres_cancelling_a_run_ends_its_wait_for_another_sessions_lock(pg_database, table_lock, cancelled):
    token = tv.CancelToken()
    config = tv.RunConfig(thread_id="t", input={})
    config.cancel_token = token
    store = tv.PostgresCheckpointStore(pg_database.uri)
    if cancelled == "while its save waits":
        graph_fixtures.register()
        engine = tv.GraphEngine.compile(graph_fixtures.chain(), tv.NodeContext(), store)
        table_lock.take()
        threading.Timer(0.3, token.cancel).start()
        expected, saved = "run cancelled (thread 't', step 0)", 0
    else:
        # The run saves its input, then its node has the table locked and
        # cancels the run: the work of the step is saved by a run already cancelled.
        tv.NodeFactory.register_type("lock_then_cancel", lambda name, config, ctx: LockThenCancel(table_lock, token))
        engine = tv.GraphEngine.compile(
            {"channels": {}, "nodes": {"a": {"type": "lock_then_cancel"}}, "edges": [{"from": "__start__", "to": "a"}]},
            tv.NodeContext(), store)
        expected, saved = "run cancelled (thread 't', step 0)", 1
    with pytest.raises(RuntimeError, match=re.escape(expected)):
        engine.run(config)  # without hearing the cancel it would wait until the lock is released
    assert not table_lock.released.is_set(), "the run waited for the lock"
    table_lock.release()
    assert len(engine.get_state_history("t")) == saved


def test_sqlite_open_failure_raises_at_construction(tmp_path):
    with pytest.raises(RuntimeError, match="cannot open"):
        native.SqliteCheckpointStore(str(tmp_path / "missing" / "folder" / "x.db"))
    with pytest.raises(TypeError):
        native.SqliteCheckpointStore(42)


def saved_and_read(path):
    store = native.SqliteCheckpointStore(path)
    store.save(checkpoint("t", "cp-1", {"x": 1}))
    return store.load_latest("t").channel_values


INHERITED = "made by the parent of this forked process"


# A forked child shares SQLite's record of each open file, with its locks, with
# the connections it inherited, whose locks stayed with the parent: it opens
# files of its own only. The parent's stores refuse there, and dropping them
# there leaves the parent's connections open.
@pytest.mark.forks_with_threads
@pytest.mark.parametrize("use, refusal", [
    ("another file", None),
    ("a file the parent closed before the fork", None),
    ("the file of the parent's store", "the parent of this forked process had the file open at the fork"),
    ("that file named by a URI", "the parent of this forked process had the file open at the fork"),
    ("the parent's checkpoint store", "a SQLite store: " + INHERITED),
    ("the parent's context store", "a SQLite store: " + INHERITED),
    ("the parent's receipt store", "a SQLite store: " + INHERITED),
])
def test_a_forked_child_opens_sqlite_files_of_its_own_only(tmp_path, in_forked_child, use, refusal):
    checkpoints = native.SqliteCheckpointStore(str(tmp_path / "parent.db"))
    checkpoints.save(checkpoint("t", "cp-1", {"x": 1}))
    contexts = tv.SQLiteContextStore(str(tmp_path / "contexts.db"))
    receipts = tv.SQLiteProviderDispatchReceiptStore(str(tmp_path / "contexts.db"))
    native.SqliteCheckpointStore(str(tmp_path / "closed.db")).save(checkpoint("t", "cp-1", {"x": 1}))
    feed = tv.ContextStoreFeed("owner", "chat")
    reads = [lambda: checkpoints.load_latest("t").channel_values, lambda: contexts.history_head(feed).sequence,
             lambda: receipts.state("dispatch")]
    parent_reads = [read() for read in reads]
    uses = {
        "another file": lambda: saved_and_read(str(tmp_path / "child.db")),
        "a file the parent closed before the fork": lambda: saved_and_read(str(tmp_path / "closed.db")),
        "the file of the parent's store": lambda: saved_and_read(str(tmp_path / "parent.db")),
        "that file named by a URI": lambda: saved_and_read("file:" + str(tmp_path / "parent.db")),
        "the parent's checkpoint store": reads[0],
        "the parent's context store": reads[1],
        "the parent's receipt store": reads[2],
    }

    def child():
        nonlocal checkpoints, contexts, receipts, reads
        try:
            read = uses[use]()
        except RuntimeError as error:
            read = error
        checkpoints = contexts = receipts = reads = None
        uses.clear()
        gc.collect()  # the parent's stores dropped in the child
        if isinstance(read, RuntimeError):
            return 0 if refusal and refusal in str(read) else 3
        return 0 if refusal is None and read == {"x": 1} else 4

    assert in_forked_child(child) == 0
    assert [read() for read in reads] == parent_reads


@pytest.mark.forks_with_threads
def test_a_forked_child_is_refused_the_parents_postgres_store_and_leaves_its_connections_open(
        pg_database, in_forked_child):
    store = native.PostgresCheckpointStore(pg_database.uri)
    store.save(checkpoint("t", "cp-1", {"x": 1}))

    def child():
        nonlocal store
        try:
            store.load_latest("t")
            return 3
        except RuntimeError as error:
            refused = "a PostgreSQL store: " + INHERITED in str(error)
        store = None
        gc.collect()  # dropped in the child
        return 0 if refused else 4

    assert in_forked_child(child) == 0
    assert store.load_latest("t").channel_values == {"x": 1}
    assert store.reconnect_count == 0


# SQLite's process-wide mutexes are taken around the fork, so the child finds
# them free; one a thread holds past the fork's wait leaves SQLite refused in
# the child, at once, rather than waited for there for good.
@pytest.mark.forks_with_threads
@pytest.mark.parametrize("held_for, refusal", [
    (0.2, None),
    (3.0, "SQLite cannot be used in this forked process: another thread of its parent was inside SQLite at the fork"),
], ids=["released-during-the-fork", "held-past-the-fork"])
def test_a_child_forked_while_a_thread_is_inside_sqlite_opens_its_own_store_or_refuses(
        tmp_path, internals, in_forked_child, held_for, refusal):
    internals.hold_sqlite_memory_mutex(held_for)

    def child():
        try:
            read = saved_and_read(str(tmp_path / "child.db"))
        except RuntimeError as error:
            return 0 if refusal and refusal in str(error) else 3
        return 0 if refusal is None and read == {"x": 1} else 4

    assert in_forked_child(child) == 0


def test_postgres_pool_opens_at_construction(pg_database):
    default = native.PostgresCheckpointStore(pg_database.uri)
    assert default.pool_size == 8
    store = native.PostgresCheckpointStore(conn_str=pg_database.uri, pool_size=3)
    assert store.pool_size == 3
    assert store.reconnect_count == 0
    sessions = pg_database.query(
        f"SELECT count(*) FROM pg_stat_activity WHERE datname = '{pg_database.name}' AND pid <> pg_backend_pid()"
    )
    assert int(sessions) == 8 + 3


@pytest.mark.parametrize("pool_size, error", [(-1, TypeError), (2.0, TypeError), ("2", TypeError), (0, ValueError)])
def test_postgres_rejects_a_bad_pool_size(pg_database, pool_size, error):
    with pytest.raises(error):
        native.PostgresCheckpointStore(pg_database.uri, pool_size)


def test_postgres_reconnects_after_its_sessions_are_terminated(pg_database):
    store = native.PostgresCheckpointStore(pg_database.uri, 2)
    store.save(checkpoint("t", "cp-1", {"x": 1}))
    pg_database.terminate_sessions()
    assert store.load_latest("t").id == "cp-1"
    assert store.reconnect_count >= 1
    before = store.reconnect_count
    pg_database.terminate_sessions()
    store.save(checkpoint("t", "cp-2", {"x": 2}))
    assert [cp.id for cp in store.list("t")] == ["cp-2", "cp-1"]
    assert store.reconnect_count > before


def test_postgres_connection_errors_never_show_the_password(pg_database):
    role = f"tovaline_pw_{uuid.uuid4().hex[:8]}"
    right, wrong = uuid.uuid4().hex, "Wr0ng-" + uuid.uuid4().hex
    pg_database.query(f"CREATE ROLE {role} LOGIN PASSWORD '{right}' IN ROLE tovaline_password_login")
    # The administrator makes the tables; the application's role may only use them.
    native.PostgresCheckpointStore(pg_database.uri, 1)
    pg_database.query(f"GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA public TO {role}")
    try:
        good = with_database(pg_database.uri.replace("tovaline@", f"{role}:{right}@", 1), pg_database.name)
        store = native.PostgresCheckpointStore(good, 1)
        store.save(checkpoint("t", "cp", {"x": 1}))
        assert right not in repr(store)

        bad_uris = [
            good.replace(right, wrong),
            good.replace(right, wrong).replace("127.0.0.1:", "127.0.0.1:notaport", 1),
            good.replace(f":{right}@", "@", 1) + f"?password={wrong}",
        ]
        for uri in bad_uris:
            with pytest.raises(RuntimeError) as raised:
                native.PostgresCheckpointStore(uri, 1)
            for text in (str(raised.value), repr(raised.value), raised.getrepr(style="long").__str__()):
                assert wrong not in text
        with pytest.raises(RuntimeError, match="password authentication failed"):
            native.PostgresCheckpointStore(bad_uris[0], 1)
    finally:
        pg_database.query(f"DROP OWNED BY {role}; DROP ROLE {role}")
