"""A run that fails keeps its finished tasks as its last saves. When a store
written in Python fails those saves, the caller still gets the run's own error,
and the save's failure is reported (an ERROR event), not dropped."""

import pytest

import tovaline as tv

from store_kinds import DictCheckpointStore


class FailingPendingWrites(DictCheckpointStore):
    """Keeps checkpoints; every pending write raises `error`."""

    def __init__(self, error):
        super().__init__()
        self.error = error

    def put_writes(self, thread_id, parent_checkpoint_id, write):
        raise self.error


class Node:
    def __init__(self, name):
        self.name = name

    def run(self, input):
        if self.name == "fails":
            raise ValueError("the node's own failure")
        return [tv.ChannelWrite("log", self.name)]

    def get_name(self):
        return self.name


def one_fails_one_finishes(store):
    """__start__ -> {fails, done}: the step fails, and done's result is a last save."""
    tv.NodeFactory.register_type("last_saves_node", lambda name, config, ctx: Node(name))
    graph = {
        "channels": {"log": {"reducer": "append", "default": []}},
        "nodes": {"fails": {"type": "last_saves_node"}, "done": {"type": "last_saves_node"}},
        "edges": [{"from": "__start__", "to": "fails"}, {"from": "__start__", "to": "done"},
                  {"from": "fails", "to": "__end__"}, {"from": "done", "to": "__end__"}],
    }
    return tv.GraphEngine.compile(graph, tv.NodeContext(), store)


def test_a_failed_last_save_is_reported_beside_the_runs_own_error():
    engine = one_fails_one_finishes(FailingPendingWrites(OSError("the disk is full")))
    events = []
    with pytest.raises(ValueError, match="the node's own failure"):
        engine.run_stream(tv.RunConfig(thread_id="t", input={}), events.append)
    errors = [(e.node_name, e.data) for e in events if e.type == tv.GraphEvent.Type.ERROR]
    assert ("done", {"message": "the finished result was not kept: OSError: the disk is full", "step": 0}) in errors
    assert any(node == "fails" for node, _ in errors)


@pytest.mark.parametrize("stop", [KeyboardInterrupt, SystemExit])
def test_an_interrupt_raised_by_a_last_save_is_not_swallowed(stop):
    # The binding marks such an exception as one that ends the run as itself
    # (as it does for a node's); the last saves let it through.
    engine = one_fails_one_finishes(FailingPendingWrites(stop()))
    with pytest.raises(stop):
        engine.run(tv.RunConfig(thread_id="t", input={}))
