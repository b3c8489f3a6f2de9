"""A run's saves refer to the channel values its previous save stored instead of
storing them again. Every checkpoint must still be whole: when the thread is
deleted in the middle of the run, when the process is killed in the middle of
the run, and on a fork of the thread. The in-memory store and the durable
stores, each on a real database; this file is also the child process of the
crash test:

    python test_unchanged_values.py carry <kind> <location> <thread_id>
"""

import json
import subprocess
import sys
import time

import pytest

import tovaline as tv

import graph_fixtures
from store_kinds import make_store

NODE_TYPE = "unchanged_values_step"
STEPS = 6
LARGE = ["a line of a long conversation, carried along unchanged"] * 2000


class Step(tv.GraphNode):
    """Counts; its config may delete the thread first, or announce its step and pause."""

    store = None  # the store a deleting step deletes from

    def run(self, input):
        count = input.state.get("count")
        if self.config.get("delete_at") == count:
            Step.store.delete_thread(input.ctx.thread_id)
        if self.config.get("announce"):
            print(json.dumps({"count": count}), flush=True)
            time.sleep(0.05)
        return [tv.ChannelWrite("count", count + 1)]


def register():
    tv.NodeFactory.instance().register_type(NODE_TYPE, lambda name, config, ctx: Step(name, config, ctx))


def chain(**config):
    """STEPS nodes in a row, each adding one to `count`; `large` is never written."""
    names = [f"n{i}" for i in range(STEPS)]
    edges = [{"from": "__start__", "to": names[0]}]
    edges += [{"from": a, "to": b} for a, b in zip(names, names[1:])]
    edges.append({"from": names[-1], "to": "__end__"})
    return {
        "name": "unchanged_values",
        "channels": {"large": {}, "count": {"default": 0}},
        "nodes": {name: {"type": NODE_TYPE, "config": config} for name in names},
        "edges": edges,
    }


def expect_whole(store, thread_id, counts):
    """Every checkpoint of the thread reads back with the large value and its count, newest first."""
    history = store.list(thread_id)
    assert [checkpoint.channel_values["count"] for checkpoint in history] == counts
    for checkpoint in history:
        assert checkpoint.channel_values["large"] == LARGE
        assert store.load_by_id(checkpoint.id).channel_values == checkpoint.channel_values


@pytest.fixture(scope="module", autouse=True)
def registered_node_type():
    register()


@pytest.fixture(params=["in_memory", "sqlite_file", "postgres"])
def store(request):
    return make_store(request.param, request)


def test_a_run_stores_an_unchanged_value_once(store):
    engine = tv.GraphEngine.compile(chain(), tv.NodeContext(), store)
    assert engine.run(tv.RunConfig(thread_id="t", input={"large": LARGE})).output["count"] == STEPS
    expect_whole(store, "t", list(range(STEPS, -1, -1)))
    if isinstance(store, tv.SqliteCheckpointStore):  # (the engine's contract tests count PostgreSQL's rows)
        assert store.blob_count == 1 + STEPS + 1  # the large value once, and every count


def test_a_thread_deleted_mid_run_still_gets_whole_checkpoints(store):
    Step.store = store
    engine = tv.GraphEngine.compile(chain(delete_at=3), tv.NodeContext(), store)
    assert engine.run(tv.RunConfig(thread_id="t", input={"large": LARGE})).output["count"] == STEPS
    # The delete removed the checkpoints up to count 3; those saved after it are whole.
    expect_whole(store, "t", list(range(STEPS, 3, -1)))


def test_a_fork_continues_on_values_of_its_own(store):
    engine = tv.GraphEngine.compile(chain(), tv.NodeContext(), store)
    engine.run(tv.RunConfig(thread_id="source", input={"large": LARGE}))
    engine.fork("source", "fork")
    store.delete_thread("source")
    continued = engine.run(tv.RunConfig(thread_id="fork", input={}, resume_if_exists=True))
    assert continued.output["count"] == 2 * STEPS
    # The run's steps, its input applied to the fork, the fork.
    expect_whole(store, "fork", list(range(2 * STEPS, STEPS, -1)) + [STEPS, STEPS])


def test_a_process_killed_mid_run_leaves_whole_checkpoints_that_resume(durable):
    kind, location = durable
    graph_fixtures.open_store(kind, location)  # the schema exists before the child writes
    child = subprocess.Popen(
        [sys.executable, __file__, "carry", kind, location, "crash"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    try:
        for _ in range(4):  # a few steps saved: the next ones refer to the stored value
            assert "count" in json.loads(child.stdout.readline())
    finally:
        graph_fixtures.kill(child)

    store = graph_fixtures.open_store(kind, location)
    last = store.load_latest("crash").channel_values["count"]
    assert 3 <= last < STEPS
    expect_whole(store, "crash", list(range(last, -1, -1)))
    engine = tv.GraphEngine.compile(chain(), tv.NodeContext(), store)
    assert graph_fixtures.once_the_claim_lapses(kind, lambda: engine.resume("crash")).output["count"] == STEPS
    expect_whole(store, "crash", list(range(STEPS, -1, -1)))


def carry(kind, location, thread_id):
    register()
    store = graph_fixtures.open_store(kind, location)
    engine = tv.GraphEngine.compile(chain(announce=True), tv.NodeContext(), store)
    engine.run(tv.RunConfig(thread_id=thread_id, input={"large": LARGE}))


if __name__ == "__main__":
    if sys.argv[1] != "carry":
        raise SystemExit(f"unknown command {sys.argv[1]}")
    carry(*sys.argv[2:])
