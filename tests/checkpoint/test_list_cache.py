"""A durable store keeps the lists it read decoded, so that a thread's next
turn parses only what the turns since added (docs/stores.md, "Reading a list
again"). The stores of a process on one database share one such cache,
bounded in bytes of memory however many lists, and however large, were read;
deleting a thread through any of them forgets its lists for all."""

import base64
import gc
import os
import pathlib
import uuid
from urllib.parse import urlsplit

import pytest

import tovaline as tv
from long_threads import heap_bytes
from pg_helpers import psql, with_database

MIB = 1 << 20
MESSAGE_BYTES = 20_000
NODE_TYPE = "list_cache_listener"

LISTENING = {
    "channels": {"messages": {"reducer": "append", "default": []}},
    "nodes": {"listen": {"type": NODE_TYPE}},
    "edges": [{"from": "__start__", "to": "listen"}, {"from": "listen", "to": "__end__"}],
}


class Listener(tv.GraphNode):
    def run(self, input):
        return []


@pytest.fixture(scope="module", autouse=True)
def registered_node_type():
    tv.NodeFactory.instance().register_type(NODE_TYPE, lambda name, config, ctx: Listener(name, config, ctx))


def messages_of(total_bytes):
    """A conversation of about `total_bytes` of incompressible text."""
    return [{"role": "user", "content": base64.b64encode(os.urandom(MESSAGE_BYTES * 3 // 4)).decode()}
            for _ in range(total_bytes // MESSAGE_BYTES)]


def write(store, thread_id, messages):
    """A thread whose checkpoints keep `messages` in segments, as a run stores a list it extends."""
    engine = tv.GraphEngine.compile(LISTENING, tv.NodeContext(), store)
    engine.run(tv.RunConfig(thread_id=thread_id, input={"messages": messages}))


def read(store, thread_id):
    return store.load_latest(thread_id).channel_values["messages"]


class Database:
    """One database of a durable kind, and ways to open stores on it."""

    def __init__(self, kind, tmp_path, pg_cluster, name):
        self.kind = kind
        if kind == "sqlite":
            self.path = tmp_path / f"{name}.db"
        else:
            self.cluster = pg_cluster
            self.name = f"tovaline_py_{os.getpid()}_{uuid.uuid4().hex[:10]}"
            psql(pg_cluster, f"CREATE DATABASE {self.name}")
            self.uri = with_database(pg_cluster, self.name)

    def store(self, spelling=0):
        """A new store on the database, its location spelt in one of a few ways."""
        if self.kind == "sqlite":
            if spelling == 0:
                return tv.SqliteCheckpointStore(str(self.path))
            link = self.path.parent / f"link-{spelling}-{self.path.name}"
            if not link.exists():
                link.symlink_to(self.path)
            return tv.SqliteCheckpointStore(str(pathlib.Path(link.parent, "..", link.parent.name, link.name)))
        uri = self.uri
        if spelling == 0:
            return tv.PostgresCheckpointStore(uri, 2)
        # The same target in other settings and forms: a name, a timeout and a
        # password (which the test cluster does not ask for) do not choose the database.
        if spelling == 1:
            separator = "&" if "?" in uri else "?"
            return tv.PostgresCheckpointStore(f"{uri}{separator}application_name=spelling{spelling}&connect_timeout=7", 2)
        parts = urlsplit(uri)
        return tv.PostgresCheckpointStore(
            f"host={parts.hostname} port={parts.port} dbname={self.name} user={parts.username} password=unused", 2)

    def drop(self):
        if self.kind == "postgres":
            psql(self.cluster, f"DROP DATABASE IF EXISTS {self.name} WITH (FORCE)")


@pytest.fixture(params=["sqlite", "postgres"])
def databases(request, tmp_path):
    """Makes databases of one durable kind for a test, dropped afterwards."""
    made = []

    def make(name="checkpoints"):
        pg_cluster = request.getfixturevalue("pg_cluster") if request.param == "postgres" else None
        made.append(Database(request.param, tmp_path, pg_cluster, name))
        return made[-1]

    yield make
    for database in made:
        database.drop()


@pytest.mark.timeout(300)
def test_lists_read_and_dropped_leave_at_most_the_bound_held(databases, internals):
    database = databases()
    store = database.store()
    messages = messages_of(10 * MIB)
    threads = [f"conversation-{i}" for i in range(16)]
    for thread_id in threads:
        write(store, thread_id, messages)
    gc.collect()
    before = heap_bytes()
    for thread_id in threads:
        assert len(read(store, thread_id)) == len(messages)
    gc.collect()
    held = heap_bytes() - before
    bound = internals.list_cache_bound()
    assert internals.list_cache_bytes(store) <= bound
    # The bound's estimate is what the lists take, with some slack for the
    # database's own caches, and in PostgreSQL for libpq, which keeps each
    # connection's input buffer as large as the largest row it read (grown by
    # doubling: 16 MiB for these). Sixteen lists kept whole would be ~170 MB.
    slack = 8 * MIB + (2 * 16 * MIB if database.kind == "postgres" else 0)
    assert held < bound + slack, held
    # The lists read last are kept: the newest is whole in the cache.
    assert internals.list_cache_bytes(store) > 5 * 10 * MIB


def test_stores_on_one_database_share_its_lists_and_forget_a_deleted_thread_together(databases, internals):
    database = databases()
    first, second, third = database.store(), database.store(1), database.store(2)
    elsewhere = databases("elsewhere").store()
    messages = messages_of(MIB)
    write(first, "t", messages)
    write(elsewhere, "t", messages_of(MIB))
    assert internals.list_cache_bytes(first) == 0  # a save keeps nothing decoded

    assert read(second, "t") == messages
    held = internals.list_cache_bytes(second)
    assert held > MIB
    assert internals.list_cache_bytes(first) == held
    assert internals.list_cache_bytes(third) == held
    assert internals.list_cache_bytes(elsewhere) == 0  # another database's lists are its own
    assert read(elsewhere, "t") != messages

    third.delete_thread("t")
    assert internals.list_cache_bytes(first) == 0
    assert internals.list_cache_bytes(second) == 0
    assert first.load_latest("t") is None


def test_private_sqlite_databases_share_nothing(internals):
    first, second = tv.SqliteCheckpointStore(":memory:"), tv.SqliteCheckpointStore(":memory:")
    messages = messages_of(MIB)
    write(first, "t", messages)
    assert read(first, "t") == messages
    assert internals.list_cache_bytes(first) > MIB
    assert internals.list_cache_bytes(second) == 0
    assert second.load_latest("t") is None


@pytest.mark.timeout(300)
def test_a_list_larger_than_the_bound_is_read_whole_and_not_kept(databases, internals):
    store = databases().store()
    small = messages_of(MIB)
    write(store, "small", small)
    assert read(store, "small") == small
    kept = internals.list_cache_bytes(store)

    large = messages_of(internals.list_cache_bound() * 11 // 10)
    write(store, "large", large)
    for _ in range(2):
        assert read(store, "large") == large
        assert internals.list_cache_bytes(store) == kept  # the smaller list stays
