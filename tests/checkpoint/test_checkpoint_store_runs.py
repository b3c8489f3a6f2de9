"""Graph runs on every checkpoint store: a run paused and its thread continued
in one engine, in another engine and in another process; a process killed in
the middle of a run; writers in parallel processes."""

import json
import os
import sqlite3
import subprocess
import sys
import threading
import time

import pytest

import tovaline as tv

import graph_fixtures
from store_kinds import STORE_KINDS, make_store

FIXTURES = graph_fixtures.__file__
AFTER_A = ["a"]
CONTINUED = ["a", "a", "b", "c"]  # the follow-up turn runs the chain again on the stored trail


@pytest.fixture(scope="module", autouse=True)
def registered_node_type():
    graph_fixtures.register()


@pytest.fixture(params=STORE_KINDS)
def store(request):
    return make_store(request.param, request)


def pause_before_b(store, thread_id):
    engine = tv.GraphEngine.compile(graph_fixtures.chain(interrupt_before=["b"]), tv.NodeContext(), store)
    paused = engine.run(tv.RunConfig(thread_id=thread_id, input={}))
    assert paused.interrupted
    assert paused.interrupt_node == "b"
    return engine, paused


def test_a_paused_run_is_stored_and_its_thread_continues(store):
    engine, paused = pause_before_b(store, "t")
    latest = store.load_latest("t")
    assert latest.id == paused.checkpoint_id
    assert latest.interrupt_phase == tv.CheckpointPhase.NodeInterrupt
    assert latest.next_nodes == ["b"]
    assert latest.channel_values["trail"] == AFTER_A
    history = engine.get_state_history("t")
    assert [cp.id for cp in history] == [cp.id for cp in store.list("t")]
    assert history[-1].parent_id == ""
    assert all(newer.parent_id == older.id for newer, older in zip(history, history[1:]))

    continued = graph_fixtures.continue_thread(store, "t")
    assert continued.output["trail"] == CONTINUED
    assert store.load_latest("t").interrupt_phase == tv.CheckpointPhase.Completed


def test_an_interrupt_keeps_the_finished_tasks_writes_pending(store):
    engine = tv.GraphEngine.compile(graph_fixtures.fan_out_with_interrupt(), tv.NodeContext(), store)
    paused = engine.run(tv.RunConfig(thread_id="fan", input={}))
    assert paused.interrupted and paused.interrupt_node == "y"
    pending = store.get_writes("fan", paused.checkpoint_id)
    assert [write.node_name for write in pending] == ["x"]
    assert "trail" in json.dumps(pending[0].writes)


def test_the_bare_interface_refuses_to_drop_checkpoints():
    engine = tv.GraphEngine.compile(graph_fixtures.chain(), tv.NodeContext(), tv.CheckpointStore())
    with pytest.raises(RuntimeError, match="save"):
        engine.run(tv.RunConfig(thread_id="t", input={}))


def test_a_subclass_of_an_engine_store_is_not_seen_by_the_engine():
    class Spy(tv.InMemoryCheckpointStore):
        def save(self, checkpoint):
            self.saved_from_python = True

    spy = Spy()
    engine = tv.GraphEngine.compile(graph_fixtures.chain(), tv.NodeContext(), spy)
    engine.run(tv.RunConfig(thread_id="t", input={}))
    assert not hasattr(spy, "saved_from_python")
    assert spy.load_latest("t").channel_values["trail"] == ["a", "b", "c"]
    spy.save(tv.Checkpoint())
    assert spy.saved_from_python


def run_fixture(*args):
    done = subprocess.run([sys.executable, FIXTURES, *args], capture_output=True, text=True, timeout=100)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def test_another_engine_and_another_process_continue_the_thread(durable):
    kind, location = durable
    pause_before_b(graph_fixtures.open_store(kind, location), "ticket")

    assert run_fixture("continue", kind, location, "ticket") == {"trail": CONTINUED, "interrupted": False}
    again = graph_fixtures.continue_thread(graph_fixtures.open_store(kind, location), "ticket")
    assert again.output["trail"] == CONTINUED + ["a", "b", "c"]


def test_processes_writing_different_threads_at_once_lose_nothing(durable):
    kind, location = durable
    graph_fixtures.open_store(kind, location)  # the schema exists before the writers race
    writers = [
        subprocess.Popen(
            [sys.executable, FIXTURES, "run-many", kind, location, f"proc{n}", "15"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        )
        for n in range(3)
    ]
    for writer in writers:
        _, err = writer.communicate(timeout=100)
        assert writer.returncode == 0, err

    store = graph_fixtures.open_store(kind, location)
    for n in range(3):
        for index in range(15):
            thread_id = f"proc{n}-{index}"
            assert store.load_latest(thread_id).channel_values["trail"] == ["a", "b", "c"], thread_id
            assert len(store.list(thread_id)) == 4, thread_id  # input, a, b, c


def test_a_process_killed_mid_run_leaves_a_store_that_continues(durable):
    kind, location = durable
    child = subprocess.Popen(
        [sys.executable, FIXTURES, "block-in-b", kind, location, "crash"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    try:
        assert json.loads(child.stdout.readline()) == {"blocking_in": "b"}
    finally:
        graph_fixtures.kill(child)

    store = graph_fixtures.open_store(kind, location)
    history = store.list("crash")
    assert [cp.channel_values["trail"] for cp in history] == [AFTER_A, []]
    for checkpoint in history:
        assert store.load_by_id(checkpoint.id).channel_values == checkpoint.channel_values
    continued = graph_fixtures.once_the_claim_lapses(kind, lambda: graph_fixtures.continue_thread(store, "crash"))
    assert continued.output["trail"] == CONTINUED


def test_a_run_stopped_by_its_deadline_keeps_its_finished_tasks_while_the_database_is_busy(tmp_path):
    # The deadline passes while another connection holds the write lock: the
    # step's finished tasks are saved once the lock is free, not dropped at
    # once because the run has stopped, so resuming runs none of them again.
    db = str(tmp_path / "busy.db")
    calls = []

    class Node(tv.GraphNode):
        def __init__(self, name):
            super().__init__()
            self.name = name

        def run(self, input):
            calls.append(self.name)
            if self.name == "slow" and calls.count("slow") == 1:
                blocker = sqlite3.connect(db, isolation_level=None, check_same_thread=False)
                blocker.execute("BEGIN IMMEDIATE")
                threading.Timer(1.0, blocker.commit).start()
                time.sleep(0.6)  # past the deadline, with the lock still held
            return [tv.ChannelWrite("log", [self.name])]

        def get_name(self):
            return self.name

    tv.NodeFactory.register_type("busy_store_node", lambda name, config, ctx: Node(name))
    engine = tv.GraphEngine.compile({
        "channels": {"log": {"reducer": "append", "default": []}},
        "nodes": {"quick": {"type": "busy_store_node"}, "slow": {"type": "busy_store_node"}},
        "edges": [{"from": "__start__", "to": "quick"}, {"from": "__start__", "to": "slow"}],
    }, tv.NodeContext(), tv.SqliteCheckpointStore(db))
    with pytest.raises(RuntimeError, match="run deadline passed"):
        engine.run(tv.RunConfig(thread_id="t", input={}), tv.RunMetadata(timeout_ms=300))
    assert sorted(engine.resume("t").output["log"]) == ["quick", "slow"]
    assert sorted(calls) == ["quick", "slow"]
