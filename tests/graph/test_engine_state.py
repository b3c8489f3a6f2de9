"""Checkpoints, state inspection, update and fork over the in-memory store."""

import pytest

import tovaline as tv
from engine_helpers import chain, compile_graph, node_type


@pytest.fixture
def engine():
    return compile_graph(chain("a", "b"), tv.InMemoryCheckpointStore())


def test_a_run_leaves_one_checkpoint_per_step(engine):
    result = engine.run(tv.RunConfig(thread_id="t"))
    history = engine.get_state_history("t")
    assert [c.interrupt_phase for c in history] == [
        tv.CheckpointPhase.Completed, tv.CheckpointPhase.After, tv.CheckpointPhase.Before,
    ]
    assert history[0].id == result.checkpoint_id
    assert history[0].parent_id == history[1].id
    assert history[1].next_nodes == ["b"]
    assert len(engine.get_state_history("t", 1)) == 1
    assert engine.get_state_history("t", 0) == []
    with pytest.raises(ValueError, match="get_state_history: limit must be non-negative"):
        engine.get_state_history("t", -1)


def test_get_state_has_the_nested_shape_and_is_fresh(engine):
    assert engine.get_state("t") is None
    engine.run(tv.RunConfig(thread_id="t"))
    state = engine.get_state("t")
    assert state["channels"] == {"log": {"value": ["a", "b"], "version": 2}}
    assert state == engine.get_state("t") and state is not engine.get_state("t")


class Write:
    def __init__(self, channel, value, **mode):
        self.channel, self.value = channel, value
        self.__dict__.update(mode)


@pytest.mark.parametrize(
    "writes, log",
    [
        ({"log": "x"}, ["a", "b", "x"]),
        ([tv.ChannelWrite("log", "x")], ["a", "b", "x"]),
        ((tv.ChannelWrite("log", ["x"], tv.ChannelWrite.OVERWRITE),), ["x"]),
        ([Write("log", "y")], ["a", "b", "y"]),
    ],
)
def test_update_state_forms(engine, writes, log):
    engine.run(tv.RunConfig(thread_id="t"))
    engine.update_state("t", writes)
    latest = engine.get_state_history("t", 1)[0]
    assert latest.interrupt_phase == tv.CheckpointPhase.Updated
    assert engine.get_state("t")["channels"]["log"]["value"] == log


class Raising:
    """A write whose `attribute` property raises instead of being absent."""

    def __init__(self, attribute):
        self.attribute = attribute

    def __getattr__(self, name):
        if name == self.attribute:
            raise ZeroDivisionError(f"{name} unreadable")
        return {"channel": "log", "value": 1}.get(name) or super().__getattribute__(name)


@pytest.mark.parametrize(
    "writes, error, message",
    [
        ([Raising("channel")], ZeroDivisionError, "channel unreadable"),
        ([Raising("value")], ZeroDivisionError, "value unreadable"),
        ([Raising("mode")], ZeroDivisionError, "mode unreadable"),
        ({1, 2}, TypeError, "channel_writes must be a dict {channel_name: value} or a list of ChannelWrite; got set"),
        ([tv.ChannelWrite("log", 1), Write("log", 1, mode=1)], RuntimeError, "Unable to cast Python instance"),
        ([tv.ChannelWrite("log", 1), object()], TypeError, "list items must be ChannelWrite .* got object"),
        ({"not_a_channel": 1}, ValueError, "'not_a_channel' is not a channel of the graph"),
    ],
)
def test_update_state_refuses_bad_input_and_writes_nothing(engine, writes, error, message):
    engine.run(tv.RunConfig(thread_id="t"))
    before = engine.get_state_history("t")
    with pytest.raises(error, match=message):
        engine.update_state("t", writes)
    assert len(engine.get_state_history("t")) == len(before)


def test_fork_copies_a_thread_and_continues_independently(engine):
    engine.run(tv.RunConfig(thread_id="t"))
    first = engine.get_state_history("t")[-1].id
    new_id = engine.fork("t", "copy")
    assert engine.get_state("copy")["channels"] == engine.get_state("t")["channels"]
    assert engine.get_state("copy")["checkpoint_id"] == new_id
    engine.fork("t", "early", first)
    assert engine.get_state("early")["channels"]["log"]["value"] == []
    with pytest.raises(RuntimeError, match="already has checkpoints"):
        engine.fork("t", "copy")
    with pytest.raises(RuntimeError, match="has no checkpoint"):
        engine.fork("nobody", "x")


def test_without_a_store_runs_work_and_state_operations_raise():
    engine = compile_graph(chain("a"))
    assert engine.run(tv.RunConfig(thread_id="t")).output["log"] == ["a"]
    assert engine.get_state("t") is None
    assert engine.get_state_history("t") == []
    for operation in (lambda: engine.update_state("t", {"log": 1}), lambda: engine.fork("t", "u")):
        with pytest.raises(RuntimeError, match="no checkpoint store is installed"):
            operation()


def test_set_checkpoint_store_installs_and_clears(engine):
    store = tv.InMemoryCheckpointStore()
    engine.set_checkpoint_store(store)
    assert engine._pycheckpointstore is store
    engine.run(tv.RunConfig(thread_id="t"))
    assert [c.thread_id for c in store.list("t")] == ["t", "t", "t"]
    engine.set_checkpoint_store(None)
    assert engine._pycheckpointstore is None
    assert engine.get_state("t") is None
    with pytest.raises(RuntimeError, match="Unable to cast"):
        engine.set_checkpoint_store(42)


def test_resume_if_exists_continues_the_thread(engine):
    engine.run(tv.RunConfig(thread_id="t"))
    again = engine.run(tv.RunConfig(thread_id="t", resume_if_exists=True))
    assert again.output["log"] == ["a", "b", "a", "b"]


def test_in_memory_store_operations():
    store = tv.InMemoryCheckpointStore()
    checkpoint = tv.Checkpoint()
    checkpoint.id, checkpoint.thread_id, checkpoint.channel_values = "c1", "t", {"x": 1}
    store.save(checkpoint)
    loaded = store.load_by_id("c1")
    loaded.channel_values = {"x": 2}
    assert store.load_latest("t").channel_values == {"x": 1}
    assert store.load_latest("other") is None and store.load_by_id("nope") is None
    write = tv.PendingWrite()
    write.node_name = "n"
    store.put_writes("t", "c1", write)
    assert [w.node_name for w in store.get_writes("t", "c1")] == ["n"]
    store.clear_writes("t", "c1")
    assert store.get_writes("t", "c1") == []
    store.delete_thread("t")
    assert store.list("t") == []


def test_long_term_store_reaches_nodes_and_comes_back_as_the_same_object():
    seen = []
    engine = compile_graph(chain("a", node=node_type(lambda name, input: seen.append(input.ctx.store))))
    store = tv.InMemoryStore()
    engine.set_store(store)
    assert engine.get_store() is store and engine._pystore is store
    engine.run(tv.RunConfig(thread_id="t"))
    assert seen == [store]
    engine.set_store(None)
    assert engine.get_store() is None and engine._pystore is None
    with pytest.raises(RuntimeError, match="Unable to cast"):
        engine.set_store(42)
    assert engine._pystore is None


def test_host_attachments_accept_none():
    engine = compile_graph(chain("a"))
    engine.set_tool_execution_controller(tv.ToolExecutionController())
    engine.set_tool_execution_controller(None)
    engine.set_tool_gate(lambda call, gctx: tv.ToolDecision.allow())
    engine.set_tool_gate(None)
    engine.set_hook_runtime(None)
    engine.set_runtime_interposition(None)
    assert engine.run(tv.RunConfig(thread_id="t")).output["log"] == ["a"]


@pytest.mark.parametrize("as_node, next_nodes", [("", []), ("a", ["b"])])
def test_update_state_on_a_thread_without_checkpoints_starts_from_the_defaults(engine, as_node, next_nodes):
    engine.update_state("new", {"log": "x"}, as_node=as_node)
    [update] = engine.get_state_history("new")
    assert update.interrupt_phase == tv.CheckpointPhase.Updated and update.parent_id == ""
    assert update.next_nodes == next_nodes and update.step == -1
    assert engine.get_state("new")["channels"]["log"]["value"] == ["x"]
    if next_nodes:
        assert engine.resume("new").output["log"] == ["x", "b"]
