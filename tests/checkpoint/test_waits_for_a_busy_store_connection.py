"""Runs sharing one SQLite store take its connection in turn. While one run
holds it in a wait for another connection's write lock (up to the store's
30-second bound), a second run waiting for the connection still hears its own
stop at once and ends with it."""

import asyncio
import re
import sqlite3
import threading
import time

import pytest

import tovaline as tv

# Long enough for the run before to be in its lock wait; far below the 30 s that wait may last.
SETTLE_S = 0.5
# The stopped run ends well inside this (before the fix it waited out the other run's lock wait).
ENDS_WITHIN_S = 15

class Outcome:
    """A run on a thread of its own: what it raised, once it has ended."""

    def __init__(self, start):
        self.error = None
        self.thread = threading.Thread(target=self._run, args=(start,), daemon=True)
        self.thread.start()

    def _run(self, start):
        try:
            start()
        except BaseException as error:  # noqa: BLE001 - recorded for the test to look at
            self.error = error


class Writer:
    def run(self, input):
        return [tv.ChannelWrite("log", "a")]

    def get_name(self):
        return "a"


@pytest.fixture
def one_node_engine(sqlite_path):
    tv.NodeFactory.register_type("store_wait_writer", lambda name, config, ctx: Writer())
    graph = {
        "channels": {"log": {"reducer": "append", "default": []}},
        "nodes": {"a": {"type": "store_wait_writer"}},
        "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "__end__"}],
    }
    return tv.GraphEngine.compile(graph, tv.NodeContext(), tv.SqliteCheckpointStore(sqlite_path))


@pytest.fixture
def write_lock(sqlite_path):
    """Another connection's write lock on the store's file, held until released."""
    holder = sqlite3.connect(sqlite_path, isolation_level=None, check_same_thread=False)
    holder.execute("CREATE TABLE IF NOT EXISTS lock_taker (x)")  # the file exists before it is locked
    holder.execute("BEGIN IMMEDIATE")
    yield holder
    if holder.in_transaction:
        holder.execute("ROLLBACK")
    holder.close()


def stopped_run(engine, stop, call):
    """The second run, on thread 't2', stopped by `stop` once it waits."""
    config, metadata = tv.RunConfig(thread_id="t2", input={}), tv.RunMetadata()
    config.cancel_token = tv.CancelToken()
    if stop == "deadline":
        metadata.set_timeout_ms(int(SETTLE_S * 1000))
    else:
        threading.Timer(SETTLE_S, config.cancel_token.cancel).start()
    if call == "run":
        return lambda: engine.run(config, metadata)

    async def awaited():
        return await engine.run_async(config)  # no metadata: stopped by its token only

    return lambda: asyncio.run(awaited())


@pytest.mark.timeout(90)
@pytest.mark.parametrize("stop, call", [
    ("cancel", "run"),
    ("cancel", "run_async"),
    ("deadline", "run"),
])
def test_a_run_waiting_for_the_connection_hears_its_stop(one_node_engine, write_lock, stop, call):
    first = Outcome(lambda: one_node_engine.run(tv.RunConfig(thread_id="t1", input={})))
    time.sleep(SETTLE_S)  # the first run holds the connection, waiting for the write lock
    second = Outcome(stopped_run(one_node_engine, stop, call))

    second.thread.join(ENDS_WITHIN_S)
    stopped_in_time = not second.thread.is_alive()
    write_lock.execute("ROLLBACK")  # the first run goes on and finishes
    first.thread.join(60)
    second.thread.join(60)

    assert stopped_in_time, "the run waited for the connection past its stop"
    reason = "run deadline passed" if stop == "deadline" else "run cancelled"
    assert isinstance(second.error, RuntimeError), second.error
    assert re.match("^" + re.escape(f"{reason} (thread 't2'"), str(second.error)), str(second.error)
    assert first.error is None, first.error
