"""One long conversation per store: a 1,000-turn thread whose turns each add a
user message and a reply of 2 kB of incompressible text to an `append`
channel (each turn a run with resume_if_exists). Per store: the bytes it holds
against the messages' own, the wall time and the process CPU time of a turn
near turn 100 and near turn 1,000, the memory the process holds for the thread
while its last turn runs against what it holds once the turn is over (the
store's, or its list cache's, alone), get_state of the
finished thread, and for the in-memory store the memory the thread holds.

    python bench/bench_long_threads.py [turns]
"""

import os
import pathlib
import resource
import sqlite3
import statistics
import sys
import tempfile
import time
import uuid

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "checkpoint"))
sys.path.insert(0, str(REPO / "tests"))
sys.path.insert(0, str(REPO / "bench"))

import tovaline as tv  # noqa: E402
from bench_checkpoint_stores import postgres_database  # noqa: E402
from pg_helpers import psql  # noqa: E402
from long_threads import MESSAGE_BYTES, conversation, heap_bytes, message  # noqa: E402

TURNS = 1000
WINDOW = 20  # turns averaged around each measured turn
STATE_READS = 5
NODE_TYPE = "bench_long_thread_reply"


class Reply(tv.GraphNode):
    calls = []  # perf_counter() at each call, for the steps of one long run
    measure_heap = False  # set for the turn whose memory is measured
    heap_in_turn = 0

    def run(self, input):
        Reply.calls.append(time.perf_counter())
        if Reply.measure_heap:
            Reply.heap_in_turn = heap_bytes()
        return [tv.ChannelWrite("messages", [message("assistant")])]


CONVERSATION = conversation(NODE_TYPE)


def sqlite_bytes(path):
    with sqlite3.connect(path) as db:
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    return os.path.getsize(path) + os.path.getsize(path + "-wal")


def postgres_bytes(uri):
    return int(psql(uri, "SELECT sum(pg_total_relation_size(oid)) FROM pg_class "
                         "WHERE relkind = 'r' AND relname LIKE 'tovaline_%'"))


def around_100_and_end(per_turn):
    """The mean of the turns around turn 100 and of the last ones."""
    return statistics.mean(per_turn[100 - WINDOW // 2: 100 + WINDOW // 2]), statistics.mean(per_turn[-WINDOW:])


def long_thread(name, store, stored_bytes, turns):
    engine = tv.GraphEngine.compile(CONVERSATION, tv.NodeContext(), store)
    thread_id = f"long-{uuid.uuid4().hex[:8]}"
    empty = stored_bytes()
    heap_before = heap_bytes()
    ms, cpu_ms = [], []
    for turn in range(turns):
        Reply.measure_heap = turn == turns - 1
        started, cpu_started = time.perf_counter(), time.process_time()
        engine.run(tv.RunConfig(thread_id=thread_id, input={"messages": [message("user")]}, resume_if_exists=True))
        ms.append((time.perf_counter() - started) * 1000)
        cpu_ms.append((time.process_time() - cpu_started) * 1000)
    Reply.measure_heap = False
    heap_after = heap_bytes()
    messages = 2 * turns * MESSAGE_BYTES
    at_100, at_end = around_100_and_end(ms)
    cpu_at_100, cpu_at_end = around_100_and_end(cpu_ms)
    reads = []
    for _ in range(STATE_READS):
        started = time.perf_counter()
        state = engine.get_state(thread_id)
        reads.append((time.perf_counter() - started) * 1000)
    assert len(state["channels"]["messages"]["value"]) == 2 * turns
    held = "memory held" if name == "in-memory" else "bytes stored"
    rows = [
        (f"{turns:,}-turn thread, {held} / messages' bytes ({name})", (stored_bytes() - empty) / messages, "x"),
        (f"{turns:,}-turn thread, turn 100 ({name})", at_100, "ms/turn"),
        (f"{turns:,}-turn thread, turn {turns:,} ({name})", at_end, "ms/turn"),
        (f"{turns:,}-turn thread, turn {turns:,} / turn 100 ({name})", at_end / at_100, "x"),
        (f"{turns:,}-turn thread, CPU of turn 100 ({name})", cpu_at_100, "ms/turn"),
        (f"{turns:,}-turn thread, CPU of turn {turns:,} ({name})", cpu_at_end, "ms/turn"),
        (f"{turns:,}-turn thread, CPU of turn {turns:,} / turn 100 ({name})", cpu_at_end / cpu_at_100, "x"),
        (f"{turns:,}-turn thread, memory held in turn {turns:,} / held after it ({name})",
         (Reply.heap_in_turn - heap_before) / (heap_after - heap_before), "x"),
        (f"{turns:,}-turn thread, get_state ({name})", statistics.median(reads), "ms"),
    ]
    return rows


LOOP = {**CONVERSATION, "name": "long_run", "edges": [{"from": "__start__", "to": "reply"}, {"from": "reply", "to": "reply"}]}


def long_run(name, store, steps):
    """ms per step (a node call and its checkpoint's save) near step 200 and near the last step of one run."""
    Reply.calls = []
    engine = tv.GraphEngine.compile(LOOP, tv.NodeContext(), store)
    engine.run(tv.RunConfig(thread_id=f"run-{uuid.uuid4().hex[:8]}", input={"messages": []}, max_steps=steps))
    durations = [(b - a) * 1000 for a, b in zip(Reply.calls, Reply.calls[1:])]
    early = statistics.median(durations[200 - WINDOW: 200 + WINDOW])
    late = statistics.median(durations[-2 * WINDOW:])
    return [
        (f"one run of {steps:,} steps, step 200 ({name})", early, "ms/step"),
        (f"one run of {steps:,} steps, step {steps:,} / step 200 ({name})", late / early, "x"),
    ]


def run(turns=TURNS):
    tv.NodeFactory.instance().register_type(NODE_TYPE, lambda name, config, ctx: Reply(name, config, ctx))
    rows = long_thread("in-memory", tv.InMemoryCheckpointStore(), heap_bytes, turns)
    rows += long_run("in-memory", tv.InMemoryCheckpointStore(), 2 * turns)
    with tempfile.TemporaryDirectory() as folder:
        path = str(pathlib.Path(folder) / "long.db")
        rows += long_thread("sqlite file", tv.SqliteCheckpointStore(path), lambda: sqlite_bytes(path), turns)
        rows += long_run("sqlite file", tv.SqliteCheckpointStore(path), 2 * turns)
    with postgres_database() as uri:
        rows += long_thread("postgres", tv.PostgresCheckpointStore(uri, 2), lambda: postgres_bytes(uri), turns)
        rows += long_run("postgres", tv.PostgresCheckpointStore(uri, 2), 2 * turns)
    rows.append(("long threads, peak memory (max RSS)", resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024, "MiB"))
    return rows


if __name__ == "__main__":
    for workload, figure, unit in run(int(sys.argv[1]) if len(sys.argv) > 1 else TURNS):
        print(f"{workload:75} {figure:10.3f} {unit}")
