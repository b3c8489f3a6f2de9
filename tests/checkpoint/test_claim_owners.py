"""A claim on a SQLite file ends with its owner (docs/stores.md, "How a claim
works"): a killed owner's thread is taken at once, a stopped run leaves no
claim behind even while another connection holds the file's write lock, a live
owner keeps its thread through a 20-second lock and through a stream of other
writers, a claimant behind a frozen writer is refused at once, an owner whose
/proc is another namespace's is judged by its lease, a refusal says how the
owner stands, and update_state saves under its claim. Owners, writers and
lock holders that die or freeze are child processes; the file is real."""

import asyncio
import itertools
import signal
import sqlite3
import subprocess
import sys
import threading
import time

import pytest

import tovaline as tv

import graph_fixtures
from store_locks import SqliteWriteLock
from test_one_turn_at_a_time import HeldTurns, claims_table, contents, worker_in_its_turn

_types = itertools.count()


def claim_rows(path):
    with sqlite3.connect(path, isolation_level=None) as connection:
        return connection.execute("SELECT thread_id FROM tovaline_thread_claims").fetchall()


def wait_until_stopped(pid):
    """Returns once the kernel shows process `pid` stopped (a signal is delivered a little later)."""
    give_up = time.monotonic() + 10
    while open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0] not in ("T", "t"):
        assert time.monotonic() < give_up, "the process did not stop"
        time.sleep(0.01)


def test_a_killed_owners_thread_is_taken_at_once(sqlite_path):
    path = str(sqlite_path)
    worker_in_its_turn("sqlite", path, "crash", "dies here").kill()
    # Within a second of the death: the first try, with no wait for a lease.
    held = HeldTurns(graph_fixtures.open_store("sqlite", path))
    after = held.turn("crash", "next")
    assert contents(after.output["messages"]) == ["dies here", "next", "answer to next"]


@pytest.mark.timeout(120)
def test_a_refusal_says_whether_the_owner_is_heard_and_until_when(sqlite_path):
    path = str(sqlite_path)
    worker = worker_in_its_turn("sqlite", path, "t", "busy")
    try:
        held = HeldTurns(graph_fixtures.open_store("sqlite", path))
        with pytest.raises(tv.ThreadBusyError) as running:
            held.turn("t", "too soon")
        assert running.value.owner == "running"
        assert str(running.value) == ("thread 't' has a turn running (in this process or another); "
                                      "wait for it to end, then start the next turn")
        assert running.value.retry_after == 1.0  # a running turn usually ends within it

        worker.process.send_signal(signal.SIGSTOP)  # frozen: alive, but it cannot renew
        wait_until_stopped(worker.process.pid)
        with pytest.raises(tv.ThreadBusyError) as frozen:
            held.turn("t", "still too soon")
        assert frozen.value.owner == "unresponsive"
        assert str(frozen.value).startswith("thread 't' has a turn running")
        assert "stopped renewing its claim" in str(frozen.value)
        assert 0 < frozen.value.retry_after <= graph_fixtures.CLAIM_LEASE_S["sqlite"]  # the lease's end
        worker.process.send_signal(signal.SIGCONT)
        worker.tell()
        assert worker.read() == {"answered": "busy"}
        worker.finish()
    finally:
        if worker.process.poll() is None:
            worker.process.send_signal(signal.SIGCONT)
            worker.kill()


def test_a_turn_held_in_the_process_is_running(sqlite_path):
    held = HeldTurns(tv.SqliteCheckpointStore(str(sqlite_path)))
    with held.running("t"):
        with pytest.raises(tv.ThreadBusyError) as refused:
            held.turn("t", "second click")
    assert (refused.value.owner, refused.value.retry_after) == ("running", 1.0)


def locked_turn(path, lock):
    """An engine whose one node, on its first run, has another connection take
    the file's write lock: the step's save then waits for it."""

    class Node(tv.GraphNode):
        def run(self, input):
            if not lock.holder.in_transaction and not getattr(lock, "taken_once", False):
                lock.taken_once = True
                lock.take()
            return [tv.ChannelWrite("log", "ran")]

    type_name = f"locking_{next(_types)}"
    tv.NodeFactory.register_type(type_name, lambda name, config, ctx: Node(name, config, ctx))
    definition = {
        "channels": {"log": {"reducer": "append", "default": []}},
        "nodes": {"a": {"type": type_name}},
        "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "__end__"}],
    }
    return definition, tv.GraphEngine.compile(definition, tv.NodeContext(), tv.SqliteCheckpointStore(path))


def run_cancelled(engine, how):
    config = tv.RunConfig(thread_id="t", input={}, resume_if_exists=True)
    if how == "token":
        config.cancel_token = tv.CancelToken()
        threading.Timer(0.2, config.cancel_token.cancel).start()
        with pytest.raises(RuntimeError, match="cancelled"):
            engine.run(config)
        return

    async def cancelled_task():
        task = asyncio.ensure_future(engine.run_async(config))
        await asyncio.sleep(0.2)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(cancelled_task())


@pytest.mark.parametrize("how", ["token", "asyncio task"])
def test_a_run_stopped_under_another_connections_lock_leaves_no_claim(sqlite_path, how):
    path = str(sqlite_path)
    lock = SqliteWriteLock(path)
    try:
        definition, engine = locked_turn(path, lock)
        run_cancelled(engine, how)
        lock.release()
        # The end was handed to the store's keeper, which deletes the row once
        # the lock is free: well within the lease the row would otherwise hold.
        give_up = time.monotonic() + 5
        while claim_rows(path):
            assert time.monotonic() < give_up, "the stopped run's claim stayed behind"
            time.sleep(0.05)
        # The next turn, from another store (another process would do the same), runs.
        other = tv.GraphEngine.compile(definition, tv.NodeContext(), tv.SqliteCheckpointStore(path))
        assert other.run(tv.RunConfig(thread_id="t", input={}, resume_if_exists=True)).output["log"][-1] == "ran"
    finally:
        lock.close()


@pytest.mark.timeout(120)
def test_a_live_turn_keeps_its_thread_through_a_20_second_lock(sqlite_path):
    path = str(sqlite_path)
    worker = worker_in_its_turn("sqlite", path, "t", "long turn")
    holder = sqlite3.connect(path, isolation_level=None)
    try:
        holder.execute("BEGIN IMMEDIATE")  # another program, busy with the file for 20 s
        time.sleep(20)
        # The moment the lock frees, a claimant would take a row whose lease ended.
        (expires_at,), = holder.execute("SELECT expires_at FROM tovaline_thread_claims WHERE thread_id = 't'")
        assert expires_at > time.time() * 1000, "the live turn's claim lapsed behind the lock"
        holder.execute("ROLLBACK")
        worker.tell()
        assert worker.read() == {"answered": "long turn"}  # its saves still pass the fence
        worker.finish()
    finally:
        holder.close()
        if worker.process.poll() is None:
            worker.kill()


def test_update_state_saves_under_its_claim(sqlite_path):
    path = str(sqlite_path)
    outside = claims_table("sqlite", path)
    name = f"taken_over_{next(_types)}"

    def reducer(current, incoming):
        # Between the update's load and its save: another process takes the
        # thread (this one's claim lapsed while it was frozen, say).
        outside("UPDATE tovaline_thread_claims SET owner = 'another process' WHERE thread_id = 't'")
        return (current or []) + incoming

    tv.ReducerRegistry.register_reducer(name, reducer)

    class Node(tv.GraphNode):
        def run(self, input):
            return []

    tv.NodeFactory.register_type(name, lambda node, config, ctx: Node(node, config, ctx))
    definition = {
        "channels": {"log": {"reducer": name, "default": []}},
        "nodes": {"a": {"type": name}},
        "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "__end__"}],
    }
    store = tv.SqliteCheckpointStore(path)
    engine = tv.GraphEngine.compile(definition, tv.NodeContext(), store)
    with pytest.raises(RuntimeError, match="thread 't' is no longer held by this run"):
        engine.update_state("t", {"log": ["edit"]})
    assert store.load_latest("t") is None  # nothing saved over the new owner's turn
    assert outside("SELECT owner FROM tovaline_thread_claims WHERE thread_id = 't'") == [["another process"]]


class FrozenWriteLock:
    """Another process holding the file's write lock, frozen (SIGSTOP) while it does."""

    HOLD = ("import sqlite3, sys, time\n"
            "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
            "c.execute('BEGIN IMMEDIATE')\n"
            "print('locked', flush=True)\n"
            "time.sleep(600)\n")

    def __init__(self, path):
        self.process = subprocess.Popen([sys.executable, "-c", self.HOLD, path], stdout=subprocess.PIPE, text=True)
        assert self.process.stdout.readline() == "locked\n"
        self.process.send_signal(signal.SIGSTOP)
        wait_until_stopped(self.process.pid)

    def close(self):
        self.process.kill()
        self.process.communicate(timeout=60)


@pytest.mark.timeout(60)
def test_a_claimant_behind_a_frozen_writer_is_refused_at_once(sqlite_path):
    path = str(sqlite_path)
    worker = worker_in_its_turn("sqlite", path, "t", "busy")
    held = HeldTurns(graph_fixtures.open_store("sqlite", path))  # opened before the lock is taken
    lock = FrozenWriteLock(path)
    try:
        # The claim's row is read without the write lock: the refusal does not
        # wait for the frozen writer (whose lock no busy wait would outlast).
        with pytest.raises(tv.ThreadBusyError) as refused:
            held.turn("t", "second click")
        assert refused.value.owner == "running"
    finally:
        lock.close()
        worker.kill()


HAMMER = ("import sqlite3, sys, time\n"
          "c = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=60)\n"
          "c.execute('CREATE TABLE IF NOT EXISTS hammer (n INTEGER)')\n"
          "print('hammering', flush=True)\n"
          "while not sys.stdin.closed:\n"
          "    c.execute('BEGIN IMMEDIATE')\n"
          "    c.execute('INSERT INTO hammer VALUES (1)')\n"
          "    time.sleep(float(sys.argv[2]))\n"
          "    c.execute('COMMIT')\n")


@pytest.mark.timeout(120)
@pytest.mark.parametrize("commit_s", [0.2, 0.5])
def test_a_stream_of_short_writers_does_not_starve_a_live_owners_renewals(sqlite_path, commit_s):
    path = str(sqlite_path)
    worker = worker_in_its_turn("sqlite", path, "t", "busy")
    held = HeldTurns(graph_fixtures.open_store("sqlite", path))
    # Another program writing the file in a loop of short transactions, each
    # begun as soon as the last commits: SQLite's write lock has no queue.
    hammer = subprocess.Popen([sys.executable, "-c", HAMMER, path, str(commit_s)], stdout=subprocess.PIPE,
                              text=True)
    try:
        assert hammer.stdout.readline() == "hammering\n"
        # Past the point (two renewal periods unheard) where a starved owner
        # would be reported unresponsive, and on towards its lease's end.
        for _ in range(25):
            with pytest.raises(tv.ThreadBusyError) as refused:
                held.turn("t", "second click")
            assert refused.value.owner == "running", "the live owner's renewals were kept out"
            time.sleep(1)
    finally:
        hammer.kill()
        hammer.communicate(timeout=60)
    worker.tell()
    assert worker.read() == {"answered": "busy"}
    worker.finish()


def pid_namespace_without_its_own_proc():
    """`unshare` starting a command in a new pid namespace that keeps this one's
    /proc (no remount), or None when this machine does not allow it."""
    launcher = ["unshare", "--pid", "--fork", "--kill-child"]
    try:
        tried = subprocess.run([*launcher, "true"], capture_output=True, timeout=30)
    except (OSError, subprocess.SubprocessError):
        return None
    return launcher if tried.returncode == 0 else None


@pytest.mark.timeout(120)
def test_an_owner_whose_proc_is_another_namespaces_is_judged_by_its_lease(sqlite_path):
    launcher = pid_namespace_without_its_own_proc()
    if launcher is None:
        pytest.skip("cannot start a process in a pid namespace of its own here")
    path = str(sqlite_path)
    worker = worker_in_its_turn("sqlite", path, "t", "busy", launcher)
    try:
        # Its /proc shows this namespace, where its own pid is another process's:
        # it names no holder that a claimant could misread.
        (holder,), = claims_table("sqlite", path)("SELECT holder FROM tovaline_thread_claims WHERE thread_id = 't'")
        assert holder in ("", None)
        held = HeldTurns(graph_fixtures.open_store("sqlite", path))
        with pytest.raises(tv.ThreadBusyError) as refused:
            held.turn("t", "second click")
        assert refused.value.owner == "running"
    finally:
        worker.kill()
    # Dead now, but nothing proves it: the lease decides.
    with pytest.raises(tv.ThreadBusyError):
        held.turn("t", "after the owner died")
