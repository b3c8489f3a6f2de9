"""Checkpoint throughput of each store, what a store adds to every step of a
3-node chain, the chain run from several threads at once on a SQLite file
(whose commits then share flushes), and how soon a run waiting for another
connection's lock on that file goes on once it is released, and what reading a
thread's history costs per checkpoint as the thread grows. PostgreSQL runs on a throwaway local
cluster (the one in TOVALINE_TEST_PG_URI, or one started for the benchmark)."""

import contextlib
import os
import pathlib
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests"))

from pg_helpers import psql, with_database  # noqa: E402

import tovaline as tv  # noqa: E402

SAVES = 300
RUNS = 100
LOCK_WAITS = 30
THREADS = 8
HISTORY_LENGTHS = (100, 1000)
HISTORY_READS = 5


@contextlib.contextmanager
def postgres_database():
    cluster = os.environ.get("TOVALINE_TEST_PG_URI")
    stop = None
    if not cluster:
        started = subprocess.run(
            [str(REPO / "scripts" / "postgres-start")], capture_output=True, text=True, check=True, timeout=120
        )
        settings = dict(line.split("=", 1) for line in started.stdout.splitlines() if "=" in line)
        cluster, stop = settings["TOVALINE_TEST_PG_URI"], settings["TOVALINE_TEST_PG_DIR"]
    name = f"tovaline_bench_{uuid.uuid4().hex[:8]}"
    psql(cluster, f"CREATE DATABASE {name}")
    try:
        yield with_database(cluster, name)
    finally:
        psql(cluster, f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")
        if stop:
            subprocess.run([str(REPO / "scripts" / "postgres-stop"), stop], timeout=120)


def stores(folder, pg_uri):
    return [
        ("none", lambda: None),
        ("in-memory", tv.InMemoryCheckpointStore),
        ("sqlite :memory:", lambda: tv.SqliteCheckpointStore(":memory:")),
        ("sqlite file", lambda: tv.SqliteCheckpointStore(str(pathlib.Path(folder) / f"{uuid.uuid4().hex}.db"))),
        ("postgres", lambda: tv.PostgresCheckpointStore(pg_uri, 4)),
    ]


def checkpoint(step, thread_id="bench"):
    cp = tv.Checkpoint()
    cp.thread_id = thread_id
    cp.id = f"{thread_id}-cp-{step}"
    cp.step = step
    cp.channel_values = {"messages": ["a message of moderate length"] * 20, "step": step}
    cp.channel_versions = {"messages": 1, "step": step}
    return cp


def saves_per_second(store):
    checkpoints = [checkpoint(step) for step in range(SAVES)]
    started = time.perf_counter()
    for cp in checkpoints:
        store.save(cp)
    return SAVES / (time.perf_counter() - started)


class Step(tv.GraphNode):
    def run(self, input):
        return [tv.ChannelWrite("count", 1)]


CHAIN = {
    "name": "chain",
    "channels": {"count": {"default": 0}},
    "nodes": {name: {"type": "bench_chain_step"} for name in ("a", "b", "c")},
    "edges": [
        {"from": "__start__", "to": "a"},
        {"from": "a", "to": "b"},
        {"from": "b", "to": "c"},
        {"from": "c", "to": "__end__"},
    ],
}


def microseconds_per_step(store):
    engine = tv.GraphEngine.compile(CHAIN, tv.NodeContext(), store)
    started = time.perf_counter()
    for run in range(RUNS):
        engine.run(tv.RunConfig(thread_id=f"run-{run}", input={}))
    return (time.perf_counter() - started) / (RUNS * 3) * 1e6


def microseconds_per_run_from_threads(store):
    engine = tv.GraphEngine.compile(CHAIN, tv.NodeContext(), store)
    per_thread = RUNS // THREADS

    def runs(thread):
        for run in range(per_thread):
            engine.run(tv.RunConfig(thread_id=f"thread-{thread}-run-{run}", input={}))

    threads = [threading.Thread(target=runs, args=(thread,)) for thread in range(THREADS)]
    started = time.perf_counter()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return (time.perf_counter() - started) / (per_thread * THREADS) * 1e6


def history_microseconds_per_checkpoint(store, length):
    """Median time of get_state_history over a whole thread of `length`
    checkpoints (one new value a step beside an unchanged list), per checkpoint."""
    thread_id = f"history-{length}"
    for step in range(length):
        store.save(checkpoint(step, thread_id))
    engine = tv.GraphEngine.compile(CHAIN, tv.NodeContext(), store)
    times = []
    for _ in range(HISTORY_READS):
        started = time.perf_counter()
        history = engine.get_state_history(thread_id, length)
        times.append(time.perf_counter() - started)
        assert len(history) == length
    return statistics.median(times) / length * 1e6


def lock_handover_ms(path):
    """Median time a chain run that waited for another connection's write lock
    takes after the lock is released, beyond the time of a run that did not wait.
    The file is best in memory (/dev/shm), where a commit's flush costs nothing
    and does not hide the wait."""
    engine = tv.GraphEngine.compile(CHAIN, tv.NodeContext(), tv.SqliteCheckpointStore(path))
    holder = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
    free, after_release = [], []
    for index in range(LOCK_WAITS):
        started = time.perf_counter()
        engine.run(tv.RunConfig(thread_id=f"free-{index}", input={}))
        free.append(time.perf_counter() - started)
        holder.execute("BEGIN IMMEDIATE")
        released = []

        def release():
            holder.execute("ROLLBACK")
            released.append(time.perf_counter())

        releaser = threading.Timer(0.02 + (index % 5) * 0.007, release)
        releaser.start()
        engine.run(tv.RunConfig(thread_id=f"waited-{index}", input={}))
        done = time.perf_counter()
        releaser.join()
        after_release.append(done - released[0])
    holder.close()
    return (statistics.median(after_release) - statistics.median(free)) * 1e3


def register_chain_step():
    tv.NodeFactory.instance().register_type("bench_chain_step", lambda name, config, ctx: Step(name, config, ctx))


def run():
    register_chain_step()
    rows = []
    with tempfile.TemporaryDirectory() as folder, postgres_database() as pg_uri:
        for name, make in stores(folder, pg_uri):
            if name != "none":
                rows.append((f"checkpoint saves ({name})", saves_per_second(make()), "saves/s"))
        for name, make in stores(folder, pg_uri):
            rows.append((f"3-node chain per step ({name})", microseconds_per_step(make()), "us/step"))
        sqlite_file = dict(stores(folder, pg_uri))["sqlite file"]
        rows.append((f"3-node chain per run, {THREADS} threads at once (sqlite file)",
                     microseconds_per_run_from_threads(sqlite_file()), "us/run"))
        for name in ("sqlite file", "postgres"):
            store = dict(stores(folder, pg_uri))[name]()
            for length in HISTORY_LENGTHS:
                rows.append((f"get_state_history of a {length:,}-checkpoint thread, per checkpoint ({name})",
                             history_microseconds_per_checkpoint(store, length), "us/checkpoint"))
        with tempfile.TemporaryDirectory(dir="/dev/shm" if os.path.isdir("/dev/shm") else None) as memory:
            handover = lock_handover_ms(str(pathlib.Path(memory) / "locked.db"))
        rows.append(("run going on after a lock is released (sqlite file)", handover, "ms"))
    return rows
