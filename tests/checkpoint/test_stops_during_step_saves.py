"""A run stopped (its deadline, its caller's cancel) while the checkpoint of a
finished step waits for the database: the step's finished tasks are kept, a
resume does not run them again, and the run fails with its own stop."""

import asyncio
import itertools
import re
import subprocess
import sys
import threading

import pytest

import tovaline as tv

from pg_helpers import psql
from store_locks import PostgresThreadLock, SqliteWriteLock

_types = itertools.count()

# When the stop comes, and when the lock is let go: well after the stop, so
# that the save has heard it before it can go on.
STOP_AFTER_S = 0.4
RELEASE_AFTER_S = 1.2


class PostgresStatementInFlight:
    """No other session: the server holds the step's save for 30 s itself (the
    first checkpoint insert once armed sleeps), so that the stop reaches a
    statement in flight, which hears it."""

    def __init__(self, uri):
        self.uri = uri

    def take(self):
        psql(self.uri, """
CREATE SEQUENCE save_gate;
CREATE FUNCTION hold_one_save() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF nextval('save_gate') = 1 THEN PERFORM pg_sleep(30); END IF;
    RETURN NEW;
END $$;
CREATE TRIGGER hold_one_save BEFORE INSERT ON tovaline_checkpoints FOR EACH ROW EXECUTE FUNCTION hold_one_save();
""")

    def release(self):
        pass

    close = release


def fan_in(lock, calls, arm_stop):
    """__start__ -> {a, b} -> c, each appending its name to "log": b, the
    step's last task, has the lock taken and the stop armed, so that both
    finish before the step's save, however long taking the lock takes (a
    deadline counts from the run's start)."""

    def node(name, input):
        calls.append(name)
        if name == "b" and calls.count("b") == 1:
            lock.take()
            arm_stop()
            threading.Timer(RELEASE_AFTER_S, lock.release).start()
        return [tv.ChannelWrite("log", name)]

    class Node:
        def __init__(self, name):
            self.name = name

        def run(self, input):
            return node(self.name, input)

        def get_name(self):
            return self.name

    type_name = f"fan_in_{next(_types)}"
    tv.NodeFactory.register_type(type_name, lambda name, config, ctx: Node(name))
    return {
        "channels": {"log": {"reducer": "append", "default": []}},
        "nodes": {n: {"type": type_name} for n in ("a", "b", "c")},
        "edges": [{"from": "__start__", "to": "a"}, {"from": "__start__", "to": "b"},
                  {"from": "a", "to": "c"}, {"from": "b", "to": "c"}, {"from": "c", "to": "__end__"}],
    }


def start_run(call, engine, config, metadata):
    if call == "run":
        return engine.run(config, metadata)

    async def awaited():
        return await engine.run_async(config)  # no metadata: stopped by its token only

    return asyncio.run(awaited())


@pytest.mark.timeout(60)
@pytest.mark.parametrize("store_kind, wait, stop, call", [
    ("sqlite", SqliteWriteLock, "deadline", "run"),
    ("postgres", PostgresThreadLock, "deadline", "run"),
    ("postgres", PostgresStatementInFlight, "cancel", "run"),
    ("postgres", PostgresStatementInFlight, "cancel", "run_async"),
])
def test_a_stop_heard_while_a_finished_step_is_saved_keeps_the_step(request, store_kind, wait, stop, call):
    if store_kind == "sqlite":
        path = request.getfixturevalue("sqlite_path")
        store, lock = tv.SqliteCheckpointStore(path), wait(path)
    else:
        uri = request.getfixturevalue("pg_database").uri
        store, lock = tv.PostgresCheckpointStore(uri), wait(uri)
    request.addfinalizer(lock.close)
    config, metadata = tv.RunConfig(thread_id="t", input={}), tv.RunMetadata()
    config.cancel_token = tv.CancelToken()
    if stop == "deadline":
        metadata.set_timeout_ms(int(STOP_AFTER_S * 1000))
        arm_stop = lambda: None  # noqa: E731
    else:
        arm_stop = lambda: threading.Timer(STOP_AFTER_S, config.cancel_token.cancel).start()  # noqa: E731
    calls = []
    engine = tv.GraphEngine.compile(fan_in(lock, calls, arm_stop), tv.NodeContext(), store)

    reason = "run deadline passed" if stop == "deadline" else "run cancelled"
    with pytest.raises(RuntimeError, match="^" + re.escape(f"{reason} (thread 't', step 0)") + "$"):
        start_run(call, engine, config, metadata)
    lock.release()
    assert sorted(calls) == ["a", "b"]

    result = engine.resume("t")
    assert sorted(calls) == ["a", "b", "c"], "the resume ran a finished task again"
    assert sorted(result.output["log"]) == ["a", "b", "c"]


EXIT_WHILE_THE_LAST_SAVE_WAITS = """
import sqlite3, sys, threading, time
import tovaline as tv

path = sys.argv[1]
holder = sqlite3.connect(path, isolation_level=None, check_same_thread=False)

class Node:
    def __init__(self, name):
        self.name = name
    def run(self, input):
        if self.name == "a":
            holder.execute("BEGIN IMMEDIATE")  # never released
        return [tv.ChannelWrite("log", self.name)]
    def get_name(self):
        return self.name

tv.NodeFactory.register_type("held", lambda name, config, ctx: Node(name))
engine = tv.GraphEngine.compile({
    "channels": {"log": {"reducer": "append", "default": []}},
    "nodes": {"a": {"type": "held"}, "b": {"type": "held"}},
    "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "b"}, {"from": "b", "to": "__end__"}],
}, tv.NodeContext(), tv.SqliteCheckpointStore(path))
metadata = tv.RunMetadata()
metadata.set_timeout_ms(200)
threading.Thread(target=engine.run, args=(tv.RunConfig(thread_id="t", input={}), metadata), daemon=True).start()
time.sleep(1.5)  # past the deadline: the step's save waits again, as a last save, for the lock
print("exiting", flush=True)
"""


def test_interpreter_exit_ends_the_last_saves_wait_for_a_lock_held_for_ever(sqlite_path):
    # The last save would wait out the 30-second lock bound; the exit cancels
    # the run's caller token, which that wait hears.
    done = subprocess.run([sys.executable, "-c", EXIT_WHILE_THE_LAST_SAVE_WAITS, sqlite_path],
                          capture_output=True, text=True, timeout=20)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["exiting"]
