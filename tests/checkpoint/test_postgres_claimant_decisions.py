"""What a claimant of a PostgreSQL thread concludes from what it sees
(docs/stores.md, "The rule: safety first"): a thread's lock is its own (64-bit
keys), an owner is judged gone only on proof the server can vouch for, and a
lock held without a live claim is waited for rather than taken for a turn."""

import os
import signal
import subprocess
import threading
import time
from urllib.parse import urlsplit, urlunsplit

import pytest

import tovaline as tv

import graph_fixtures
from pg_helpers import psql
from store_locks import PostgresThreadLock
from test_one_turn_at_a_time import HeldTurns, contents, worker_in_its_turn
from test_postgres_restart import own_cluster  # noqa: F401 (a fixture)


def waiting_on_a_lock(uri):
    """Whether a session of the database waits for a lock (the claimant's statement)."""
    return psql(uri, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                     "AND wait_event_type = 'Lock' AND pid <> pg_backend_pid()") != "0"


def until(condition):
    give_up = time.monotonic() + 60
    while not condition():
        assert time.monotonic() < give_up, "never came"
        time.sleep(0.05)


@pytest.mark.timeout(120)
def test_threads_whose_32_bit_keys_meet_do_not_hold_each_other(pg_database):
    # hashtext('ticket-750') = hashtext('ticket-134536'): one lock for both in a 32-bit key space.
    assert pg_database.query("SELECT hashtext('ticket-750') = hashtext('ticket-134536')") == "t"
    store = tv.PostgresCheckpointStore(pg_database.uri, 2)
    held = HeldTurns(store)
    held.turn("ticket-750", "hello")
    # A delete of the thread holds the thread's lock while it waits for a row another session locked.
    row_lock = subprocess.Popen(["psql", "-X", "-q", "-A", "-t", pg_database.uri], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)
    deleting = None
    try:
        row_lock.stdin.write("BEGIN; SELECT 1 FROM tovaline_checkpoints WHERE thread_id = 'ticket-750' LIMIT 1 "
                             "FOR UPDATE; SELECT 'held';\n")
        row_lock.stdin.flush()
        until(lambda: row_lock.stdout.readline().strip() == "held")
        deleting = threading.Thread(target=store.delete_thread, args=("ticket-750",))
        deleting.start()
        until(lambda: waiting_on_a_lock(pg_database.uri))
        other = HeldTurns(tv.PostgresCheckpointStore(pg_database.uri, 2))
        assert contents(other.turn("ticket-134536", "idle thread").output["messages"]) == [
            "idle thread", "answer to idle thread"]
    finally:
        row_lock.communicate("ROLLBACK;\n", timeout=60)
        if deleting is not None:
            deleting.join(60)
    assert store.load_latest("ticket-750") is None


def claim_row(uri, incarnation):
    """A live claim of 't' by another machine, renewed just now."""
    psql(uri, "INSERT INTO tovaline_thread_claims (thread_id, owner, expires_at, renewed_at, holder, incarnation) "
              f"VALUES ('t', 'another machine', clock_timestamp() + interval '15 seconds', clock_timestamp(), 7, "
              f"{incarnation})")


@pytest.mark.timeout(120)
def test_a_claimant_behind_a_thread_lock_is_refused_only_by_a_live_claim(pg_database):
    held = HeldTurns(tv.PostgresCheckpointStore(pg_database.uri, 2))
    saving = PostgresThreadLock(pg_database.uri)  # as a save of 't' in another process
    try:
        # A live claim (of a holder the server cannot judge): refused at once, with a retry a client can honour.
        claim_row(pg_database.uri, "NULL")
        saving.take()
        with pytest.raises(tv.ThreadBusyError, match="thread 't' has a turn running") as refused:
            held.turn("t", "second click")
        assert (refused.value.owner, refused.value.retry_after) == ("running", 1.0)

        # No claim: the lock is a direct write's, or a save whose claim is gone; the claimant waits for it.
        pg_database.query("DELETE FROM tovaline_thread_claims")
        ended = {}
        runner = threading.Thread(target=lambda: ended.update(result=held.turn("t", "after the lock")))
        runner.start()
        until(lambda: waiting_on_a_lock(pg_database.uri))
        assert not ended
        saving.release()
        runner.join(60)
        assert contents(ended["result"].output["messages"]) == ["after the lock", "answer to after the lock"]
    finally:
        saving.close()


def kill_a_backend(uri):
    """SIGKILL a backend: the postmaster ends every session and recovers from its log."""
    sleeper = subprocess.Popen(["psql", "-X", "-q", "-A", "-t", uri, "-c", "SELECT pg_sleep(60)"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        until(lambda: psql(uri, "SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(60)'") == "1")
        pid = int(psql(uri, "SELECT pid FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(60)'"))
        os.kill(pid, signal.SIGKILL)
    finally:
        sleeper.wait(60)

    def back():
        try:
            return psql(uri, "SELECT NOT pg_is_in_recovery()") == "t"
        except RuntimeError:
            return False

    until(back)


@pytest.mark.timeout(180)
def test_a_live_owner_keeps_its_thread_through_crash_recovery(own_cluster):  # noqa: F811
    uri, _ = own_cluster
    tv.PostgresCheckpointStore(uri, 1)
    worker = worker_in_its_turn("postgres", uri, "t", "first")
    try:
        # Alive, but it cannot reconnect meanwhile: only the sessions it had are gone.
        worker.process.send_signal(signal.SIGSTOP)
        kill_a_backend(uri)
        held = HeldTurns(tv.PostgresCheckpointStore(uri, 2))
        with pytest.raises(tv.ThreadBusyError, match="thread 't' has a turn running"):
            held.turn("t", "too soon")
        worker.process.send_signal(signal.SIGCONT)
        worker.tell()
        assert worker.read() == {"answered": "first"}
        worker.finish()
    finally:
        if worker.process.poll() is None:
            worker.process.send_signal(signal.SIGCONT)
            worker.kill()
    latest = held.store.load_latest("t")
    assert contents(latest.channel_values["messages"]) == ["first", "answer to first"]


@pytest.mark.timeout(120)
def test_a_role_that_may_not_read_pg_locks_runs_its_turns_and_the_lease_decides(pg_database):
    role = pg_database.name + "_limited"
    pg_database.query(f"CREATE ROLE {role} LOGIN; GRANT CREATE ON SCHEMA public TO {role}; "
                      "REVOKE SELECT ON pg_catalog.pg_locks FROM PUBLIC")
    parts = urlsplit(pg_database.uri)
    uri = urlunsplit(parts._replace(netloc=f"{role}@{parts.hostname}:{parts.port}"))
    worker_in_its_turn("postgres", uri, "crash", "dies here").kill()
    held = HeldTurns(tv.PostgresCheckpointStore(uri, 2))
    assert contents(held.turn("t", "hello").output["messages"]) == ["hello", "answer to hello"]
    # No proof that the dead owner's sessions ended: refused until its lease ends, then taken.
    with pytest.raises(tv.ThreadBusyError):
        held.turn("crash", "next")
    after = graph_fixtures.once_the_claim_lapses("postgres", lambda: held.turn("crash", "next"))
    assert contents(after.output["messages"]) == ["dies here", "next", "answer to next"]
