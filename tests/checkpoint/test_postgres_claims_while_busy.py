"""A PostgreSQL claim holds while the database is busy around it
(docs/stores.md, "How a claim works"): a cancelled run's last saves are kept
while its claim's row is locked (as a renewal locks it), renewals go on while
every connection of the store's pool is taken, and a claim taken after waiting
for its row counts its lease from when it wrote the row."""

import itertools
import subprocess
import threading
import time

import pytest

import tovaline as tv

from pg_helpers import psql
from test_one_turn_at_a_time import HeldTurns, contents

LEASE_S = 15  # the store's claim lease
_types = itertools.count()


class HeldSession:
    """Another session, through psql, inside a transaction that took a lock
    with `sql`, until released."""

    def __init__(self, uri, sql):
        self.session = subprocess.Popen(["psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", uri],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.ask(f"BEGIN; {sql}")
        self.releasing = threading.Lock()  # the test and a timer may both release

    def ask(self, sql):
        """Runs `sql`; returns the lines it printed."""
        self.session.stdin.write(f"{sql}; SELECT 'answered';\n")
        self.session.stdin.flush()
        lines = []
        while (line := self.session.stdout.readline()).strip() != "answered":
            assert line, "psql ended"
            lines.append(line.strip())
        return [line for line in lines if line]

    def release(self):
        """Ends the transaction; returns the server's clock just before it did."""
        with self.releasing:
            if self.session.poll() is not None:
                return None
            (released_at,) = self.ask("SELECT clock_timestamp()")
            self.session.communicate("COMMIT;\n", timeout=60)
            return released_at


CLAIM_ROW = "SELECT 1 FROM tovaline_thread_claims WHERE thread_id = 't' FOR UPDATE"


@pytest.mark.timeout(60)
def test_a_cancelled_runs_last_saves_are_kept_while_its_claims_row_is_locked(pg_database):
    calls, held, counting = [], [], threading.Lock()
    config = tv.RunConfig(thread_id="t", input={})
    config.cancel_token = tv.CancelToken()

    class Node:
        def __init__(self, name):
            self.name = name

        def run(self, input):
            with counting:
                calls.append(self.name)
                last_of_the_step = sorted(calls) == ["a", "b"]
            if last_of_the_step:
                # As the keeper's renewal holds it, for a moment: the stop
                # comes meanwhile, so the step's finished work is saved by the
                # run's last saves, which may not wait for a lock.
                held.append(HeldSession(pg_database.uri, CLAIM_ROW))
                config.cancel_token.cancel()
                threading.Timer(1.0, held[0].release).start()
            return [tv.ChannelWrite("log", self.name)]

        def get_name(self):
            return self.name

    type_name = f"claim_row_step_{next(_types)}"
    tv.NodeFactory.register_type(type_name, lambda name, config, ctx: Node(name))
    graph = {
        "channels": {"log": {"reducer": "append", "default": []}},
        "nodes": {n: {"type": type_name} for n in ("a", "b", "c")},
        "edges": [{"from": "__start__", "to": "a"}, {"from": "__start__", "to": "b"},
                  {"from": "a", "to": "c"}, {"from": "b", "to": "c"}, {"from": "c", "to": "__end__"}],
    }
    engine = tv.GraphEngine.compile(graph, tv.NodeContext(), tv.PostgresCheckpointStore(pg_database.uri, 2))
    with pytest.raises(RuntimeError, match=r"^run cancelled \(thread 't', step 0\)$"):
        engine.run(config)
    held[0].release()
    assert sorted(calls) == ["a", "b"]

    result = engine.resume("t")
    assert sorted(calls) == ["a", "b", "c"], "the resume ran a finished task again"
    assert sorted(result.output["log"]) == ["a", "b", "c"]


@pytest.mark.timeout(120)
def test_renewals_go_on_while_every_connection_of_the_pool_is_busy(pg_database):
    store = tv.PostgresCheckpointStore(pg_database.uri, 1)
    held = HeldTurns(store)
    saving, blocked = [], threading.Event()

    class BlockedSave:
        """A step whose save waits for its thread's lock, held by another session, on the pool's one connection."""

        def run(self, input):
            saving.append(HeldSession(pg_database.uri, "SELECT pg_advisory_lock(tovaline_thread_key('busy'))"))
            blocked.set()
            return [tv.ChannelWrite("log", "saved")]

        def get_name(self):
            return "save"

    type_name = f"blocked_save_{next(_types)}"
    tv.NodeFactory.register_type(type_name, lambda name, config, ctx: BlockedSave())
    busy = tv.GraphEngine.compile({
        "channels": {"log": {"reducer": "append", "default": []}},
        "nodes": {"save": {"type": type_name}},
        "edges": [{"from": "__start__", "to": "save"}, {"from": "save", "to": "__end__"}],
    }, tv.NodeContext(), store)
    busy_outcome = {}
    busy_run = threading.Thread(target=lambda: busy_outcome.update(result=busy.run(tv.RunConfig(thread_id="busy", input={}))))

    try:
        with held.running("t") as ended:
            claimed_at = time.monotonic()
            busy_run.start()
            assert blocked.wait(30)
            # Past the lease of a claim renewed before the pool filled, and
            # nothing of the store could renew it through the pool.
            time.sleep(claimed_at + LEASE_S + 2 - time.monotonic())
            another_machine = held.compile(tv.PostgresCheckpointStore(pg_database.uri, 1))
            with pytest.raises(tv.ThreadBusyError, match="thread 't' has a turn running") as refused:
                held.turn("t", "second click", another_machine)
            assert refused.value.owner == "running"
            saving[0].release()
    finally:
        for session in saving:
            session.release()
        busy_run.join(60)
    assert "error" not in ended, ended.get("error")
    assert contents(ended["result"].output["messages"]) == ["hold", "answer to hold"]
    assert busy_outcome["result"].output["log"] == ["saved"]


@pytest.mark.timeout(60)
def test_a_claim_taken_after_waiting_for_its_row_counts_its_lease_from_the_write(pg_database):
    held = HeldTurns(tv.PostgresCheckpointStore(pg_database.uri, 2))
    held.turn("t", "first")
    # A claim that lapsed, its row locked for a while by another session (as
    # a renewal or another claimant's statement locks it, briefly).
    psql(pg_database.uri, "INSERT INTO tovaline_thread_claims (thread_id, owner, expires_at)"
                          " VALUES ('t', 'lapsed', clock_timestamp() - interval '1 second')")
    row = HeldSession(pg_database.uri, CLAIM_ROW)
    ended = {}
    resumed = threading.Thread(target=lambda: ended.update(result=held.turn("t", "hold")))
    resumed.start()
    try:
        assert not held.started.wait(3), "the claim was taken while its row was locked"
        released_at = row.release()
        assert held.started.wait(30)
        lease_left = float(psql(pg_database.uri, "SELECT extract(epoch FROM expires_at - "
                                                 f"'{released_at}'::timestamptz) FROM tovaline_thread_claims"))
    finally:
        row.release()
        held.release.set()
        resumed.join(60)
    # Written once the row was let go: its lease runs from then, whole.
    assert lease_left >= LEASE_S, f"the claim's lease counts from {LEASE_S - lease_left:.1f} s before its row was written"
    assert contents(ended["result"].output["messages"]) == ["first", "answer to first", "hold", "answer to hold"]
