"""What a PostgreSQL store's connections do around a fork() and a stop
(docs/stores.md, "PostgreSQL"): a forked child closes the sessions it
inherited without ending them, so its parent's death is seen at once, and
connects anew when it uses the store; a connection the server was asked to
cancel a statement on is never used again, so a request the server delivers
twice stops nothing it was not meant for."""

import json
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import tovaline as tv

from pg_proxy import Proxy
from store_locks import PostgresThreadLock
from test_one_turn_at_a_time import HeldTurns, contents

# A process whose turn of thread "t" runs (its node waits for good) while a
# child it forked lives on: a helper, or a worker of a pre-forking server.
# The child optionally uses the store, then sleeps.
FORKING_OWNER = r"""
import json, os, sys, threading, time
import tovaline as tv

uri, child_tries_the_store = sys.argv[1], sys.argv[2] == "tries_the_store"
store = tv.PostgresCheckpointStore(uri, 2)
running = threading.Event()

class Model(tv.GraphNode):
    def run(self, input):
        running.set()
        time.sleep(600)

tv.NodeFactory.register_type("forking_owner_model", lambda name, config, ctx: Model(name, config, ctx))
chat = {"channels": {"messages": {"reducer": "append", "default": []}},
        "nodes": {"model": {"type": "forking_owner_model"}},
        "edges": [{"from": "__start__", "to": "model"}, {"from": "model", "to": "__end__"}]}
engine = tv.GraphEngine.compile(chat, tv.NodeContext(), store)
turn = {"messages": [{"role": "user", "content": "dies here"}]}
threading.Thread(target=engine.run, args=(tv.RunConfig(thread_id="t", input=turn),), daemon=True).start()
running.wait(60)
if os.fork() == 0:
    try:
        read = len(store.list("t", 10)) if child_tries_the_store else None
        print(json.dumps({"child": os.getpid(), "read": read}), flush=True)
    except Exception as error:
        print(json.dumps({"child": os.getpid(), "failed": str(error)}), flush=True)
    time.sleep(600)
    os._exit(0)
time.sleep(600)
"""


@pytest.mark.parametrize("child", ["sleeps", "tries_the_store"])
@pytest.mark.timeout(120)
def test_a_forked_child_does_not_hide_its_parents_death(pg_database, child):
    tv.PostgresCheckpointStore(pg_database.uri, 1)  # the schema exists before the owner claims
    owner = subprocess.Popen([sys.executable, "-c", FORKING_OWNER, pg_database.uri, child], stdout=subprocess.PIPE,
                             text=True)
    forked = None
    try:
        told = json.loads(owner.stdout.readline())
        forked = told["child"]
        if child == "tries_the_store":  # refused: the store's keeper and its connections are the parent's
            assert "made by the parent of this forked process" in told["failed"], told
        owner.kill()
        owner.wait(60)
        # The child still lives; the parent's sessions, and its store's lock, ended with the parent.
        after = HeldTurns(tv.PostgresCheckpointStore(pg_database.uri, 2)).turn("t", "next")
        assert contents(after.output["messages"]) == ["dies here", "next", "answer to next"]
    finally:
        owner.kill()
        owner.wait(60)
        if forked is not None:
            os.kill(forked, signal.SIGKILL)


def sessions_waiting_for_a_lock(database):
    return {int(pid) for pid in database.query(
        "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'").split()}


def until(condition):
    """Waits for `condition` (the test's hang guard bounds it)."""
    while not condition():
        time.sleep(0.02)


class TwiceDeliveredCancel:
    """A store behind a proxy that can deliver a cancel request a second time,
    and an engine on it whose node has another session take the lock of
    thread "t", so that the save of its step waits until the test releases it."""

    def __init__(self, database):
        self.database = database
        self.proxy = Proxy(database.uri)
        self.locks = []
        self.store = tv.PostgresCheckpointStore(self.proxy.uri, 1)  # one connection: any reuse is of it
        locks = self.locks

        class Step(tv.GraphNode):
            def run(self, input):
                locks.append(PostgresThreadLock(database.uri))
                locks[-1].take()
                return [tv.ChannelWrite("trail", [self.name])]

        tv.NodeFactory.register_type("twice_cancelled_step", lambda name, config, ctx: Step(name, config, ctx))
        self.engine = tv.GraphEngine.compile({
            "name": "twice_cancelled",
            "channels": {"trail": {"reducer": "append", "default": []}},
            "nodes": {"a": {"type": "twice_cancelled_step"}},
            "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "__end__"}],
        }, tv.NodeContext(), self.store)

    def in_thread(self, call):
        outcome = {}

        def run():
            try:
                outcome["result"] = call()
            except Exception as error:  # noqa: BLE001 (the test reads it)
                outcome["error"] = error

        runner = threading.Thread(target=run)
        runner.start()
        return runner, outcome

    def first_delivery(self):
        """The pid the cancel request was for, once the server has had it."""
        line = self.proxy.next_line()
        assert line.startswith("cancel "), line
        return int(line.split()[1])

    def deliver_again_to(self, target):
        """Sends the request again once a statement waits for the lock, and
        returns once the pid it names waits no more (its statement cancelled,
        or the pid gone)."""
        until(lambda: sessions_waiting_for_a_lock(self.database))
        self.proxy.tell("again")
        assert self.proxy.next_line() == f"again {target}"
        until(lambda: target not in sessions_waiting_for_a_lock(self.database))

    def release_the_lock(self):
        self.locks[-1].release()

    def close(self):
        for lock in self.locks:
            lock.close()
        self.proxy.close()


@pytest.fixture
def twice_delivered(pg_database):
    setup = TwiceDeliveredCancel(pg_database)
    yield setup
    setup.close()


@pytest.mark.timeout(120)
def test_a_call_after_a_cancelled_run_is_not_stopped_by_its_cancel(twice_delivered, pg_database):
    config = tv.RunConfig(thread_id="t", input={})
    config.cancel_token = tv.CancelToken()
    runner, stopped = twice_delivered.in_thread(lambda: twice_delivered.engine.run(config))
    until(lambda: sessions_waiting_for_a_lock(pg_database) or not runner.is_alive())
    assert runner.is_alive(), stopped  # the step's save waits for the thread's lock
    config.cancel_token.cancel()
    target = twice_delivered.first_delivery()
    runner.join(60)
    assert "run cancelled" in str(stopped["error"])
    twice_delivered.release_the_lock()
    # The next run, which nobody stops, waits in its step's save when the second delivery comes.
    runner, next_run = twice_delivered.in_thread(
        lambda: twice_delivered.engine.run(tv.RunConfig(thread_id="t", input={})))
    twice_delivered.deliver_again_to(target)
    twice_delivered.release_the_lock()
    runner.join(60)
    assert "error" not in next_run, next_run.get("error")
    assert next_run["result"].output["trail"] == ["a"]


@pytest.mark.timeout(120)
def test_a_run_stopped_by_its_deadline_while_its_save_waits_keeps_its_finished_step(twice_delivered):
    metadata = tv.RunMetadata()
    metadata.set_timeout_ms(2000)  # passes while the step's save waits for the thread's lock
    runner, stopped = twice_delivered.in_thread(
        lambda: twice_delivered.engine.run(tv.RunConfig(thread_id="t", input={}), metadata))
    target = twice_delivered.first_delivery()
    # The stopped save is made again as a last save; the request's second delivery finds it waiting.
    twice_delivered.deliver_again_to(target)
    twice_delivered.release_the_lock()
    runner.join(60)
    assert "run deadline passed" in str(stopped["error"])
    latest = twice_delivered.store.load_latest("t")
    assert latest.channel_values["trail"] == ["a"]
