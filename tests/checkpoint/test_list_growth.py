"""A conversation (an `append` channel every turn extends) costs each store
what its turns add, not the square of its length: the bytes stored after many
turns stay within a small factor of the messages' own bytes (incompressible
text), a branch shares the elements before it, every checkpoint reads back
whole, delete_thread frees everything, and a process killed at any moment of
its saves leaves a history that reads whole and continues. This file is also
the child process of the crash test:

    python test_list_growth.py talk <kind> <location> <thread_id>
"""

import json
import os
import random
import sqlite3
import subprocess
import sys
import time

import pytest

import tovaline as tv

import graph_fixtures
import long_threads
from long_threads import MESSAGE_BYTES, heap_bytes, message
from store_kinds import make_store

NODE_TYPE = "list_growth_reply"
WARM_TURNS = 10
TURNS = 100


class Reply(tv.GraphNode):
    def run(self, input):
        return [tv.ChannelWrite("messages", [message("assistant")])]


def conversation():
    return long_threads.conversation(NODE_TYPE)


def register():
    tv.NodeFactory.instance().register_type(NODE_TYPE, lambda name, config, ctx: Reply(name, config, ctx))


def turn(engine, thread_id):
    return engine.run(tv.RunConfig(thread_id=thread_id, input={"messages": [message("user")]}, resume_if_exists=True))


class Measured:
    """A store of one kind with a way to read what it holds, in bytes."""

    def __init__(self, kind, request):
        self.kind = kind
        self.store = make_store(kind, request)
        if kind == "sqlite_file":
            self.path = str(request.getfixturevalue("tmp_path") / "checkpoints.db")
        if kind == "postgres":
            self.database = request.getfixturevalue("pg_database")

    def bytes(self):
        if self.kind == "in_memory":
            return heap_bytes()
        if self.kind == "sqlite_file":
            with sqlite3.connect(self.path) as db:
                db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
            return os.path.getsize(self.path) + os.path.getsize(self.path + "-wal")
        return int(self.database.query(
            "SELECT sum(pg_total_relation_size(oid)) FROM pg_class WHERE relkind = 'r' AND relname LIKE 'tovaline_%'"))

    def rows(self):
        """Rows the store's tables hold, all threads (None for the in-memory store)."""
        tables = ["checkpoints", "checkpoint_blobs", "checkpoint_segments", "checkpoint_writes"]
        count = " + ".join(f"(SELECT count(*) FROM tovaline_{table})" for table in tables)
        if self.kind == "sqlite_file":
            with sqlite3.connect(self.path) as db:
                return db.execute(f"SELECT {count}").fetchone()[0]
        if self.kind == "postgres":
            return int(self.database.query(f"SELECT {count}"))
        return None


@pytest.fixture(scope="module", autouse=True)
def registered_node_type():
    register()


@pytest.fixture(params=["in_memory", "sqlite_file", "postgres"])
def measured(request):
    return Measured(request.param, request)


def messages_of(engine, thread_id):
    return engine.get_state(thread_id)["channels"]["messages"]["value"]


def test_a_long_conversation_stores_about_its_messages_once(measured):
    engine = tv.GraphEngine.compile(conversation(), tv.NodeContext(), measured.store)
    for _ in range(WARM_TURNS):
        turn(engine, "t")
    before = measured.bytes()
    for _ in range(TURNS - WARM_TURNS):
        turn(engine, "t")
    added = measured.bytes() - before
    messages = 2 * (TURNS - WARM_TURNS) * MESSAGE_BYTES
    # Each message once in the list's segments, each reply once more in its
    # node's pending write, and the checkpoint rows; the whole list per save
    # would be ~45 times the messages here.
    assert added < 3 * messages, (added, messages)

    # Every checkpoint reads back whole: newest first, one element more each save.
    latest = messages_of(engine, "t")
    assert len(latest) == 2 * TURNS
    history = measured.store.list("t", 1000)
    assert [len(c.channel_values["messages"]) for c in history] == list(range(2 * TURNS, 0, -1))
    for checkpoint in history[::17]:
        assert checkpoint.channel_values["messages"] == latest[: len(checkpoint.channel_values["messages"])]
        assert measured.store.load_by_id(checkpoint.id).channel_values == checkpoint.channel_values


def test_a_branch_shares_what_came_before_it(measured):
    engine = tv.GraphEngine.compile(conversation(), tv.NodeContext(), measured.store)
    for _ in range(TURNS):
        turn(engine, "t")
    first = messages_of(engine, "t")
    # The input checkpoint of turn 80: its reply runs again on a branch.
    branch_point = next(c for c in measured.store.list("t", 1000) if len(c.channel_values["messages"]) == 159)
    before = measured.bytes()
    engine.resume_from(tv.RunConfig(thread_id="t"), branch_point.id)
    turn(engine, "t")
    added = measured.bytes() - before
    assert added < 10 * 3 * MESSAGE_BYTES + 64 * 1024, added  # three messages, not the 159 before them

    branched = messages_of(engine, "t")
    assert len(branched) == 162
    assert branched[:159] == first[:159] and branched[159] != first[159]
    # The first branch reads as it was.
    old_tip = next(c for c in measured.store.list("t", 1000) if len(c.channel_values["messages"]) == 2 * TURNS)
    assert old_tip.channel_values["messages"] == first


@pytest.mark.parametrize("write", ["overwrite", "append"])
def test_a_list_edited_from_outside_reads_back_and_grows_on(measured, write):
    """update_state stores the list whole; the turns after it extend that list, not the old one."""
    engine = tv.GraphEngine.compile(conversation(), tv.NodeContext(), measured.store)
    for _ in range(4):
        turn(engine, "t")
    before = messages_of(engine, "t")
    note = message("system")
    if write == "overwrite":
        engine.update_state("t", [tv.ChannelWrite("messages", before[:3], tv.ChannelWrite.OVERWRITE)])
        edited = before[:3]
    else:
        engine.update_state("t", {"messages": [note]})
        edited = before + [note]
    for _ in range(3):
        turn(engine, "t")
    after = messages_of(engine, "t")
    assert after[: len(edited)] == edited and len(after) == len(edited) + 6
    for checkpoint in measured.store.list("t", 100):
        values = checkpoint.channel_values["messages"]
        assert values in (before[: len(values)], edited[: len(values)], after[: len(values)])
        assert measured.store.load_by_id(checkpoint.id).channel_values["messages"] == values


def test_text_of_any_kind_reads_back_exactly(measured):
    """Stored in parts (SQLite) that must never cut a character or an escape in two."""
    engine = tv.GraphEngine.compile(conversation(), tv.NodeContext(), measured.store)
    texts = [("é€😀\"\\\n\t" * 700)[i:] for i in range(7)] + ["", "x" * 5000]
    sent = []
    for text in texts:
        sent.append({"role": "user", "content": text, "nested": {"float": 1.5, "list": [text[:9], None, True]}})
        engine.run(tv.RunConfig(thread_id="t", input={"messages": [sent[-1]]}, resume_if_exists=True))
        sent.append(messages_of(engine, "t")[-1])
    assert messages_of(engine, "t") == sent
    for checkpoint in measured.store.list("t", 100):
        values = checkpoint.channel_values["messages"]
        assert values == sent[: len(values)]


def test_delete_thread_frees_every_segment(measured):
    engine = tv.GraphEngine.compile(conversation(), tv.NodeContext(), measured.store)
    turn(engine, "kept")
    rows, heap = measured.rows(), heap_bytes()
    for _ in range(30):
        turn(engine, "t")
    measured.store.delete_thread("t")
    assert measured.store.list("t", 10) == []
    if rows is not None:
        assert measured.rows() == rows
    else:
        assert heap_bytes() - heap < 30 * 2 * MESSAGE_BYTES // 4
    assert len(messages_of(engine, "kept")) == 2
    turn(engine, "t")  # a thread of that id starts afresh
    assert len(messages_of(engine, "t")) == 2


def test_a_process_killed_while_it_saves_leaves_a_history_that_continues(durable):
    kind, location = durable
    graph_fixtures.open_store(kind, location)  # the schema exists before the child writes
    child = subprocess.Popen(
        [sys.executable, __file__, "talk", kind, location, "crash"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    try:
        for _ in range(random.randint(5, 15)):
            assert "turn" in json.loads(child.stdout.readline())
        time.sleep(random.random() * 0.02)  # somewhere inside a later turn's saves
    finally:
        graph_fixtures.kill(child)

    store = graph_fixtures.open_store(kind, location)
    history = store.list("crash", 1000)
    latest = history[0].channel_values["messages"]
    assert [len(c.channel_values["messages"]) for c in history] == list(range(len(latest), 0, -1))
    for checkpoint in history:
        assert checkpoint.channel_values["messages"] == latest[: len(checkpoint.channel_values["messages"])]
    engine = tv.GraphEngine.compile(conversation(), tv.NodeContext(), store)
    # The killed turn's claim holds the thread until its lease lapses.
    result = graph_fixtures.once_the_claim_lapses(kind, lambda: turn(engine, "crash"))
    assert result.output["messages"][: len(latest)] == latest
    assert len(messages_of(engine, "crash")) == len(result.output["messages"])


def talk(kind, location, thread_id):
    """Turns without end, announcing each: the parent kills the process in the middle of one."""
    register()
    engine = tv.GraphEngine.compile(conversation(), tv.NodeContext(), graph_fixtures.open_store(kind, location))
    for n in range(10_000):
        turn(engine, thread_id)
        print(json.dumps({"turn": n}), flush=True)


if __name__ == "__main__" and sys.argv[1] == "talk":
    talk(*sys.argv[2:5])
