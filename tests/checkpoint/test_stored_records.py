"""What a checkpoint store hands back is checked where it enters the engine: a
record the engine cannot use fails with a clear error naming the thread and the
checkpoint, never with a parser's text, an overflowed step or a dropped result."""

import pytest

import tovaline as tv

import graph_fixtures
from store_kinds import DictCheckpointStore


@pytest.fixture(scope="module", autouse=True)
def registered_node_type():
    graph_fixtures.register()


def assert_clear(error):
    assert "json.exception" not in str(error) and "[json" not in str(error)


@pytest.mark.parametrize("step", [2**31 - 1, 2**63 - 1, -2, -(2**63)])
@pytest.mark.parametrize("how", ["resume_if_exists", "resume", "update_state"])
def test_a_stored_step_a_run_cannot_continue_from_is_refused(step, how):
    store = DictCheckpointStore()
    engine = tv.GraphEngine.compile(graph_fixtures.chain(interrupt_before=["b"]), tv.NodeContext(), store)
    engine.run(tv.RunConfig(thread_id="t", input={}))
    latest = store.threads["t"][-1]
    latest.step = step
    with pytest.raises(RuntimeError, match=f"checkpoint '{latest.id}' of thread 't' has step {step}, outside") as raised:
        if how == "resume_if_exists":
            engine.run(tv.RunConfig(thread_id="t", input={}, resume_if_exists=True))
        elif how == "resume":
            engine.resume("t")
        else:
            engine.update_state("t", {"trail": ["x"]})
    assert_clear(raised.value)


def test_a_run_stops_before_the_step_numbers_run_out():
    store = DictCheckpointStore()
    engine = tv.GraphEngine.compile(graph_fixtures.chain(interrupt_before=["b"]), tv.NodeContext(), store)
    engine.run(tv.RunConfig(thread_id="t", input={}))
    store.threads["t"][-1].step = 2**31 - 2  # the last step a run may continue from
    with pytest.raises(RuntimeError, match="thread 't' has no step numbers left \\(step 2147483647\\)"):
        engine.resume("t")


@pytest.mark.parametrize("member, value, fault", [
    ("writes", "trail", 'its "writes" is not a list \\(found string\\)'),
    ("writes", None, 'its "writes" is not a list \\(found null\\)'),
    ("writes", [{"channel": 7, "value": ["x"]}], 'its "writes"\\[0\\] has no channel name'),
    ("writes", [{"value": ["x"]}], 'its "writes"\\[0\\] has no channel name'),
    ("writes", [["trail", ["x"]]], 'its "writes"\\[0\\] is not an object \\(found array\\)'),
    ("writes", [{"channel": "trail", "value": ["x"], "mode": 9}], 'its "writes"\\[0\\] has an unknown mode 9'),
    ("command", {"goto_node": 3}, 'its command\'s "goto_node" is not a node name'),
    ("command", {"updates": {"trail": ["x"]}}, 'its "updates" is not a list \\(found object\\)'),
    ("sends", [{"input": 1}], 'its "sends"\\[0\\] names no target node'),
    ("sends", {"target_node": "x"}, 'its "sends" is not a list \\(found object\\)'),
])
def test_an_unusable_pending_write_fails_the_resume_and_is_not_dropped(member, value, fault):
    store = DictCheckpointStore()
    engine = tv.GraphEngine.compile(graph_fixtures.fan_out_with_interrupt(), tv.NodeContext(), store)
    paused = engine.run(tv.RunConfig(thread_id="fan", input={}))
    [kept] = store.writes[("fan", paused.checkpoint_id)]
    setattr(kept, member, value)
    expected = (f"the pending write of task '0/0' \\(node 'x'\\) of checkpoint '{paused.checkpoint_id}' "
                f"of thread 'fan' is unusable: {fault}")
    with pytest.raises(RuntimeError, match=expected) as raised:
        engine.resume("fan", "answer")
    assert_clear(raised.value)


def paused_inside_a_subgraph():
    """The nested graph pauses in its fan-out step, so its pending writes sit in the nested thread."""
    return {
        "channels": {"trail": {"reducer": "append", "default": []}},
        "nodes": {"sub": {"type": "subgraph", "config": {"graph": graph_fixtures.fan_out_with_interrupt()}}},
        "edges": [{"from": "__start__", "to": "sub"}, {"from": "sub", "to": "__end__"}],
    }


@pytest.mark.parametrize("thread", ["t", "t/sub"], ids=["paused-thread", "nested-pause"])
@pytest.mark.parametrize("fault", ["step", "pending-write"])
def test_a_fork_refuses_an_unusable_record_and_copies_nothing(thread, fault):
    store = DictCheckpointStore()
    definition = graph_fixtures.fan_out_with_interrupt() if thread == "t" else paused_inside_a_subgraph()
    engine = tv.GraphEngine.compile(definition, tv.NodeContext(), store)
    assert engine.run(tv.RunConfig(thread_id="t", input={})).interrupted
    paused = store.threads[thread][-1]
    if fault == "step":
        paused.step = 2**31 - 1
        expected = f"checkpoint '{paused.id}' of thread '{thread}' has step {2**31 - 1}, outside"
    else:
        [kept] = store.writes[(thread, paused.id)]
        kept.writes = "trail"
        expected = (f"the pending write of task '[^']+' \\(node 'x'\\) of checkpoint '{paused.id}' of thread "
                    f"'{thread}' is unusable: its \"writes\" is not a list")
    with pytest.raises(RuntimeError, match=expected) as raised:
        engine.fork("t", "f")
    assert_clear(raised.value)
    assert [name for name in store.threads if name.startswith("f")] == []
    assert [key for key in store.writes if key[0].startswith("f")] == []
