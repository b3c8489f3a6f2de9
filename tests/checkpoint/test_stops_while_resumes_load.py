"""A run stopped (its deadline, its caller's cancel) while it loads what it
continues from, waiting for a store that another run holds: it ends at once
with its own stop, never with the store's text, and the thread it would have
continued loses nothing."""

import re
import threading
import time

import pytest

import tovaline as tv

from graph.engine_helpers import node_type
from store_locks import PostgresThreadLock, SqliteWriteLock

STOP_AFTER_MS = 300


def ask(input):
    if input.ctx.resume_value is None:
        raise tv.NodeInterrupt("go on?")
    return [tv.ChannelWrite("answer", input.ctx.resume_value)]


def paused_graph():
    return {
        "channels": {"answer": {}},
        "nodes": {"ask": {"type": node_type(lambda name, input: ask(input))}},
        "edges": [{"from": "__start__", "to": "ask"}, {"from": "ask", "to": "__end__"}],
    }


def holding_graph(lock, started):
    """One node that has another connection take the lock and says so: the
    step's save right after it waits for that lock."""

    def hold(name, input):
        lock.take()
        started.set()
        return [tv.ChannelWrite("x", 1)]

    return {
        "channels": {"x": {}},
        "nodes": {"a": {"type": node_type(hold)}},
        "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "__end__"}],
    }


def open_store(request, kind):
    """The store (PostgreSQL with a pool of one connection) and a lock another connection takes."""
    if kind == "sqlite":
        path = request.getfixturevalue("sqlite_path")
        return tv.SqliteCheckpointStore(path), SqliteWriteLock(path)
    uri = request.getfixturevalue("pg_database").uri
    return tv.PostgresCheckpointStore(uri, 1), PostgresThreadLock(uri)


def hold_the_store(store, lock):
    """Has a run of thread 't' hold the store's connection: its step's save waits
    for the lock another connection holds until the test lets it go."""
    started = threading.Event()
    engine = tv.GraphEngine.compile(holding_graph(lock, started), tv.NodeContext(), store)
    holder = threading.Thread(target=engine.run, args=(tv.RunConfig(thread_id="t", input={}),), daemon=True)
    holder.start()
    assert started.wait(30)
    # The step's save follows the node at once: it holds the connection well
    # before the stopped run asks for it.
    time.sleep(0.2)
    return holder


def load(call, engine, checkpoint_id, config, metadata):
    if call == "resume_from":
        return engine.resume_from(config, checkpoint_id, "yes", metadata)
    config.resume_if_exists = True
    return engine.run(config, metadata)


@pytest.mark.timeout(60)
@pytest.mark.parametrize("call", ["resume_from", "run resume_if_exists"])
@pytest.mark.parametrize("stop", ["deadline", "cancel"])
@pytest.mark.parametrize("kind", ["sqlite", "postgres"])
def test_a_stop_heard_while_a_run_loads_its_checkpoint_ends_it_as_its_own_stop(request, kind, stop, call):
    store, lock = open_store(request, kind)
    request.addfinalizer(lock.close)
    engine = tv.GraphEngine.compile(paused_graph(), tv.NodeContext(), store)
    paused = engine.run(tv.RunConfig(thread_id="p", input={}))
    assert paused.interrupted

    holder = hold_the_store(store, lock)
    config, metadata = tv.RunConfig(thread_id="p", input={}), tv.RunMetadata()
    config.cancel_token = tv.CancelToken()
    if stop == "deadline":
        metadata.set_timeout_ms(STOP_AFTER_MS)
    else:
        threading.Timer(STOP_AFTER_MS / 1000, config.cancel_token.cancel).start()
    reason = "run deadline passed" if stop == "deadline" else "run cancelled"
    # The lock is let go only once the stopped run has returned: a load deaf
    # to the stop would wait for it until the test's time is up.
    with pytest.raises(RuntimeError, match="^" + re.escape(f"{reason} (thread 'p', step ") + r"\d+\)$"):
        load(call, engine, paused.checkpoint_id, config, metadata)
    assert holder.is_alive(), "the stopped run waited for the store to be let go"
    lock.release()
    holder.join(30)

    done = engine.resume("p", "yes")
    assert not done.interrupted and done.output["answer"] == "yes"
