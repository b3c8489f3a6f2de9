"""A PostgreSQL store behind a connection pooler in transaction mode (docs/stores.md,
"What the store needs of its connections"): it opens, runs and resumes; two
turns of one thread are refused across processes; and since no server session
is the store's own there, only the lease frees a thread: a killed owner's
thread once the lease ends (not earlier), a live owner's never, even when the
pooler's server sessions end. The pooler is a real PgBouncer, one server
session per database (skipped only when PgBouncer is not installed)."""

import os
import pathlib
import shutil
import subprocess

import pytest

import tovaline as tv

import graph_fixtures
from pg_helpers import psql, with_database
from test_one_turn_at_a_time import HeldTurns, contents, worker_in_its_turn

SCRIPTS = pathlib.Path(__file__).resolve().parents[2] / "scripts"


@pytest.fixture(scope="session")
def pooler(pg_cluster):
    """The URI of a pooler in front of the test cluster (its database name to be replaced)."""
    if not (shutil.which("pgbouncer") or os.access("/usr/sbin/pgbouncer", os.X_OK)):
        pytest.skip("pgbouncer is not installed")
    started = subprocess.run([str(SCRIPTS / "pooler-start"), pg_cluster], capture_output=True, text=True,
                             check=True, timeout=120)
    settings = dict(line.split("=", 1) for line in started.stdout.splitlines() if "=" in line)
    try:
        yield settings["TOVALINE_TEST_POOLER_URI"]
    finally:
        subprocess.run([str(SCRIPTS / "pooler-stop"), settings["TOVALINE_TEST_POOLER_DIR"]], timeout=120)


@pytest.fixture
def pooled(pooler, pg_database):
    """The test's database, through the pooler."""
    return with_database(pooler, pg_database.name)


def test_a_store_opens_runs_and_resumes_through_the_pooler(pooled, pg_database):
    held = HeldTurns(tv.PostgresCheckpointStore(pooled, 3))
    held.turn("t", "first")
    with held.running("u"):
        # The claim of the running turn names no holder: the lease alone decides for it.
        assert pg_database.query("SELECT thread_id, holder IS NULL FROM tovaline_thread_claims") == "u|t"
    # Another store (another process's, say) goes on from the stored turn.
    again = HeldTurns(tv.PostgresCheckpointStore(pooled, 2))
    after = again.turn("t", "second")
    assert contents(after.output["messages"]) == ["first", "answer to first", "second", "answer to second"]
    # Both stores read one history, each checkpoint following the one before.
    history = held.store.list("t", 10)
    assert [checkpoint.id for checkpoint in history] == [checkpoint.id for checkpoint in again.store.list("t", 10)]
    assert [checkpoint.parent_id for checkpoint in history] == [checkpoint.id for checkpoint in history[1:]] + [""]


def end_the_poolers_server_sessions(database):
    """As a pooler does with its server sessions now and then (lifetime, idle
    timeout): its clients, between transactions, do not notice."""
    database.terminate_sessions()


@pytest.mark.parametrize("meanwhile", [lambda database: None, end_the_poolers_server_sessions],
                         ids=["sessions kept", "sessions ended"])
def test_a_second_turn_is_refused_while_a_live_owner_runs_its_turn(pooled, pg_database, meanwhile):
    worker = worker_in_its_turn("postgres", pooled, "ticket-42", "first click")
    try:
        meanwhile(pg_database)
        held = HeldTurns(graph_fixtures.open_store("postgres", pooled))
        with pytest.raises(tv.ThreadBusyError, match="thread 'ticket-42' has a turn running") as refused:
            held.turn("ticket-42", "second click")
        assert refused.value.owner == "running"
        worker.tell()
        assert worker.read() == {"answered": "first click"}
        worker.finish()
    finally:
        if worker.process.poll() is None:
            worker.kill()
    latest = held.store.load_latest("ticket-42")
    assert contents(latest.channel_values["messages"]) == ["first click", "answer to first click"]


@pytest.mark.timeout(120)
def test_a_killed_owners_thread_is_freed_by_its_lease_and_not_earlier(pooled):
    worker_in_its_turn("postgres", pooled, "crash", "dies here").kill()
    held = HeldTurns(graph_fixtures.open_store("postgres", pooled))
    # Nothing behind a pooler proves the owner dead: its claim stands until the lease ends.
    with pytest.raises(tv.ThreadBusyError) as refused:
        held.turn("crash", "too soon")
    assert 0 < refused.value.retry_after <= graph_fixtures.CLAIM_LEASE_S["postgres"]
    after = graph_fixtures.once_the_claim_lapses("postgres", lambda: held.turn("crash", "next"))
    assert contents(after.output["messages"]) == ["dies here", "next", "answer to next"]
