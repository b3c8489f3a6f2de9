"""Every graph feature on every checkpoint store, from one table of cases.

A feature that passes on one store has not been tried on another: each case
below runs against every kind of STORE_KINDS and checks what docs/engine.md
promises of it (the state after, the thread's history, which tasks a resume
ran again and what they read). Where the kind has data that outlives its store
object, the turns after the first go through a second store object on the same
file or database, so they read what was saved, not what the first one kept."""

import collections
import gc
import threading
import time

import pytest

import tovaline as tv

from feature_graphs import CHANNELS, Recorder, chain, graph, history_phases, one_unbranched_history
from store_kinds import STORE_KINDS, make_store, reopen_store

Phase = tv.CheckpointPhase
Event = tv.GraphEvent.Type
FLAKY_RETRIES = {"max_retries": 2, "initial_delay_ms": 1}


class Stores:
    """The store of one case, and engines on it or on another object on its data."""

    def __init__(self, kind, request):
        self.kind, self.request = kind, request
        self.store = make_store(kind, request)

    def engine(self, definition):
        return tv.GraphEngine.compile(definition, tv.NodeContext(), self.store)

    def later_engine(self, definition):
        """An engine of a later turn: on another store object where the kind has one."""
        return tv.GraphEngine.compile(definition, tv.NodeContext(), self.later_store())

    def later_store(self):
        return reopen_store(self.kind, self.store, self.request)


def a_store_only_the_engine_holds(stores):
    """The caller keeps no reference to the store: the engine keeps what it was compiled with."""
    recorder = Recorder()
    engine = tv.GraphEngine.compile(chain(recorder.asker(), ["ask"]), tv.NodeContext(),
                                    make_store(stores.kind, stores.request))
    gc.collect()
    assert engine.run(tv.RunConfig(thread_id="t")).interrupted
    gc.collect()
    assert engine.resume("t", "kept").output["answer"] == "kept"
    assert engine.get_state("t")["channels"]["log"]["value"] == ["ask"]
    assert [checkpoint.interrupt_phase.name for checkpoint in engine.get_state_history("t")][0] == "Completed"


def subgraph_paused_and_resumed(stores):
    recorder = Recorder()
    log = recorder.logger()
    inner = graph({"prep": {"type": log}, "ask": {"type": recorder.asker()}},
                  [("__start__", "prep"), ("prep", "ask"), ("ask", "__end__")])
    inner["channels"]["scratch"] = {"default": "private"}
    outer = graph({"sub": {"type": "subgraph", "config": {"graph": inner}}, "after": {"type": log}},
                  [("__start__", "sub"), ("sub", "after"), ("after", "__end__")])

    paused = stores.engine(outer).run(tv.RunConfig(thread_id="t", input={"log": ["in"]}))
    assert (paused.interrupted, paused.interrupt_node) == (True, "sub")
    assert paused.interrupt_value == {"asked_by": "ask", "thread": "t/sub"}
    nested_pause = stores.store.load_latest("t/sub")
    assert nested_pause.interrupt_phase == Phase.NodeInterrupt
    assert nested_pause.channel_values["log"] == ["in", "prep"]
    parent_pause = stores.store.load_latest("t")
    assert parent_pause.id == paused.checkpoint_id
    assert parent_pause.metadata["subgraph"] == {"node": "sub", "checkpoint_id": nested_pause.id}

    later = stores.later_engine(outer)
    state = later.get_state("t")
    assert state["next"] == ["sub"]
    assert state["subgraph"]["node"] == "sub"
    assert state["subgraph"]["channels"]["log"]["value"] == ["in", "prep"]

    done = later.resume("t", "yes")
    assert not done.interrupted
    assert done.output["log"] == ["in", "prep", "ask", "after"]
    assert done.output["answer"] == "yes"
    assert "scratch" not in done.output
    # The nested run went on where it paused: prep did not run again, ask read the answer once.
    assert recorder.calls == {"prep": 1, "ask": 2, "after": 1}
    assert recorder.answers["ask"] == [None, "yes"]
    assert stores.store.load_latest("t").interrupt_phase == Phase.Completed
    assert stores.store.load_latest("t/sub").interrupt_phase == Phase.Completed


def nested(recorder, inner_nodes, inner_edges, **subgraph_node):
    """A parent "sub" -> "after" whose "sub" runs the graph of `inner_nodes`."""
    inner = graph(inner_nodes, inner_edges)
    return graph({"sub": {"type": "subgraph", "config": {"graph": inner}, **subgraph_node},
                  "after": {"type": recorder.logger()}},
                 [("__start__", "sub"), ("sub", "after"), ("after", "__end__")])


def fork_of_a_pause_inside_a_subgraph(stores):
    recorder = Recorder()
    definition = nested(recorder, {"prep": {"type": recorder.logger()}, "ask": {"type": recorder.asker()}},
                        [("__start__", "prep"), ("prep", "ask"), ("ask", "__end__")])
    stores.engine(definition).run(tv.RunConfig(thread_id="t"))

    later = stores.later_engine(definition)
    later.fork("t", "f")
    # The nested pause is copied into the fork's own nested thread, and the fork resumes from it.
    assert later.get_state("f")["subgraph"]["thread_id"] == "f/sub"
    assert later.resume("f", "fork").output["log"] == ["prep", "ask", "after"]
    assert recorder.calls == {"prep": 1, "ask": 2, "after": 1}
    assert stores.later_store().load_latest("t/sub").interrupt_phase == Phase.NodeInterrupt
    assert stores.engine(definition).resume("t", "source").output["answer"] == "source"
    assert recorder.calls == {"prep": 1, "ask": 3, "after": 2}


def resume_from_a_pause_inside_a_subgraph_twice(stores):
    recorder = Recorder()
    definition = nested(recorder, {"prep": {"type": recorder.logger()}, "ask": {"type": recorder.asker()}},
                        [("__start__", "prep"), ("prep", "ask"), ("ask", "__end__")])
    engine = stores.engine(definition)
    pause = engine.run(tv.RunConfig(thread_id="t"))
    assert engine.resume("t", "first").output["answer"] == "first"

    # The nested thread has moved on; the branch continues the nested run from the pause it recorded.
    branch = stores.later_engine(definition).resume_from(tv.RunConfig(thread_id="t"), pause.checkpoint_id, "second")
    assert (branch.output["answer"], branch.output["log"]) == ("second", ["prep", "ask", "after"])
    assert recorder.calls == {"prep": 1, "ask": 3, "after": 2}
    assert recorder.answers["ask"] == [None, "first", "second"]
    assert stores.later_store().load_latest("t").channel_values["answer"] == "second"


def sends_to_a_subgraph_node(stores):
    recorder = Recorder()

    def work(name, input):
        item = input.state.get("item")
        if item == 2 and input.ctx.resume_value is None:
            raise tv.NodeInterrupt("approve?", {"thread": input.ctx.thread_id})
        return [tv.ChannelWrite("log", [f"{item} in {input.ctx.thread_id}"])]

    channels = {**CHANNELS, "item": {}}
    inner = {"channels": channels, "nodes": {"work": {"type": recorder.node(work)}},
             "edges": [{"from": "__start__", "to": "work"}, {"from": "work", "to": "__end__"}]}
    fan = recorder.node(lambda name, input: [tv.Send("sub", {"item": item}) for item in (1, 2, 3)])
    definition = {"channels": channels,
                  "nodes": {"fan": {"type": fan}, "sub": {"type": "subgraph", "config": {"graph": inner}}},
                  "edges": [{"from": "__start__", "to": "fan"}]}

    paused = stores.engine(definition).run(tv.RunConfig(thread_id="t"))
    assert paused.interrupt_value == {"thread": "t/sub:task-1"}
    reader = stores.later_store()
    assert reader.load_latest("t/sub").interrupt_phase == Phase.Completed
    assert reader.load_latest("t/sub:task-1").interrupt_phase == Phase.NodeInterrupt

    done = stores.later_engine(definition).resume("t", "yes")
    assert recorder.calls == {"fan": 1, "work": 4}
    # Each task's nested run kept its own thread; each wrote its channels back in
    # place of the parent's, so the last task's value is the parent's.
    for thread, item in (("t/sub", 1), ("t/sub:task-1", 2), ("t/sub:task-2", 3)):
        assert reader.load_latest(thread).channel_values["log"] == [f"{item} in {thread}"]
    assert done.output["log"] == ["3 in t/sub:task-2"]


def a_retried_subgraph_node(stores):
    recorder = Recorder()

    def flaky(name, input):
        if recorder.calls[name] == 1:
            raise ConnectionError("inner failed once")
        return [tv.ChannelWrite("log", [name])]

    definition = nested(recorder, {"prep": {"type": recorder.logger()}, "flaky": {"type": recorder.node(flaky)}},
                        [("__start__", "prep"), ("prep", "flaky"), ("flaky", "__end__")],
                        retry_policy=FLAKY_RETRIES)
    result = stores.engine(definition).run(tv.RunConfig(thread_id="t", input={"log": ["in"]}))
    # The retry runs the nested graph afresh from the parent's values.
    assert result.output["log"] == ["in", "prep", "flaky", "after"]
    assert recorder.calls == {"prep": 2, "flaky": 2, "after": 1}
    reader = stores.later_store()
    assert reader.load_latest("t").channel_values["log"] == ["in", "prep", "flaky", "after"]
    assert reader.load_latest("t/sub").channel_values["log"] == ["in", "prep", "flaky"]


def interrupt_and_resume(stores):
    recorder = Recorder()
    log = recorder.logger()
    definition = graph(
        {"x": {"type": log}, "ask": {"type": recorder.asker()}, "tally": {"type": log}},
        [("__start__", "x"), ("__start__", "ask"), (["x", "ask"], "tally"), ("tally", "__end__")],
        interrupt_before=["tally"],
    )

    paused = stores.engine(definition).run(tv.RunConfig(thread_id="t"))
    assert (paused.interrupted, paused.interrupt_node) == (True, "ask")
    assert paused.interrupt_value == {"asked_by": "ask", "thread": "t"}
    # x finished in the step that paused: its writes wait, pending, on the pause's checkpoint.
    pending = stores.store.get_writes("t", paused.checkpoint_id)
    assert [(write.node_name, write.writes) for write in pending] == [
        ("x", [{"channel": "log", "value": ["x"], "mode": 0}])]

    later = stores.later_engine(definition)
    before_tally = later.resume("t", "yes")
    assert (before_tally.interrupted, before_tally.interrupt_node) == (True, "tally")
    done = stores.later_engine(definition).resume("t", "go")
    assert done.output["log"] == ["x", "ask", "tally"]
    assert done.output["answer"] == "yes"
    assert recorder.calls == {"x": 1, "ask": 2, "tally": 1}
    assert recorder.answers == {"x": [None], "ask": [None, "yes"], "tally": ["go"]}
    with pytest.raises(tv.NotInterruptedError, match="resume: thread 't' is not interrupted"):
        later.resume("t", "again")

    history = stores.later_store().list("t", 100)
    assert one_unbranched_history(history)
    assert history_phases(history) == [
        ("Before", -1, ["x", "ask"]),
        ("NodeInterrupt", -1, ["x", "ask"]),  # paused inside the step: the state from before it
        ("After", 0, ["tally"]),
        ("NodeInterrupt", 0, ["tally"]),  # paused before tally
        ("Completed", 1, []),
    ]


def resume_from_an_earlier_pause(stores):
    recorder = Recorder()
    definition = chain(recorder.logger(), ["a", "b", "c"], interrupt_before=["b"])
    engine = stores.engine(definition)
    pause = engine.run(tv.RunConfig(thread_id="t"))
    first = engine.resume("t", "first")
    assert first.output["log"] == ["a", "b", "c"]
    first_end = stores.store.load_latest("t")

    later = stores.later_engine(definition)
    branch = later.resume_from(tv.RunConfig(thread_id="t", input={"log": ["again"]}), pause.checkpoint_id, "second")
    assert branch.output["log"] == ["a", "again", "b", "c"]
    assert recorder.answers["b"] == ["first", "second"]
    assert recorder.calls == {"a": 1, "b": 2, "c": 2}

    # The new branch descends from the pause; the first branch is still there, unchanged.
    reader = stores.later_store()
    latest = reader.load_latest("t")
    assert latest.channel_values["log"] == ["a", "again", "b", "c"]
    ancestors, checkpoint = [], latest
    while checkpoint.parent_id:
        ancestors.append(checkpoint.parent_id)
        checkpoint = reader.load_by_id(checkpoint.parent_id)
    assert pause.checkpoint_id in ancestors
    assert first_end.id not in ancestors
    assert reader.load_by_id(first_end.id).channel_values["log"] == ["a", "b", "c"]

    with pytest.raises(RuntimeError, match="resume_from: thread 'other' has no checkpoint '"):
        later.resume_from(tv.RunConfig(thread_id="other"), pause.checkpoint_id)
    assert reader.load_latest("other") is None


def fork_a_paused_thread_and_an_old_checkpoint(stores):
    recorder = Recorder()
    log = recorder.logger()
    definition = graph({"x": {"type": log}, "ask": {"type": recorder.asker()}},
                       [("__start__", "x"), ("__start__", "ask"), ("x", "__end__"), ("ask", "__end__")])
    engine = stores.engine(definition)
    engine.run(tv.RunConfig(thread_id="t", input={"log": ["in"]}))
    source_pause = stores.store.load_latest("t")

    later = stores.later_engine(definition)
    copy_id = later.fork("t", "t2")
    copied = stores.later_store().load_latest("t2")
    assert (copied.id, copied.thread_id) == (copy_id, "t2")
    assert copied.channel_values == source_pause.channel_values
    assert copied.next_nodes == source_pause.next_nodes
    # The fork carries the pending writes: resuming it runs only the task that paused.
    assert later.resume("t2", "yes").output["log"] == ["in", "x", "ask"]
    assert recorder.calls == {"x": 1, "ask": 2}
    assert stores.store.load_latest("t").id == source_pause.id  # the source is unchanged

    oldest = engine.get_state_history("t")[-1]
    later.fork("t", "t3", oldest.id)
    assert later.run(tv.RunConfig(thread_id="t3", input={"log": ["more"]}, resume_if_exists=True)).interrupted
    assert later.resume("t3", "ok").output["log"] == ["in", "more", "x", "ask"]
    assert recorder.calls == {"x": 2, "ask": 4}
    with pytest.raises(RuntimeError, match="fork: thread 't2' already has checkpoints"):
        later.fork("t", "t2")


def update_state_as_a_node_and_by_overwrite(stores):
    recorder = Recorder()
    definition = chain(recorder.logger(), ["a", "b", "c"])
    engine = stores.engine(definition)

    engine.update_state("t", {"log": ["seed"]})
    seeded = stores.store.load_latest("t")
    assert (seeded.interrupt_phase, seeded.step, seeded.parent_id) == (Phase.Updated, -1, "")
    assert seeded.channel_values["log"] == ["seed"]

    later = stores.later_engine(definition)
    later.update_state("t", {"log": ["by a"]}, as_node="a")
    as_a = stores.later_store().load_latest("t")
    assert (as_a.interrupt_phase, as_a.parent_id, list(as_a.next_nodes)) == (Phase.Updated, seeded.id, ["b"])
    assert later.resume("t").output["log"] == ["seed", "by a", "b", "c"]
    assert recorder.calls == {"b": 1, "c": 1}

    # An overwrite replaces the grown list outright; the next turn appends to what it left.
    later.update_state("t", [tv.ChannelWrite("log", ["fresh"], tv.ChannelWrite.OVERWRITE)])
    assert stores.later_store().load_latest("t").channel_values["log"] == ["fresh"]
    turn = engine.run(tv.RunConfig(thread_id="t", input={"log": ["next"]}, resume_if_exists=True))
    assert turn.output["log"] == ["fresh", "next", "a", "b", "c"]
    assert stores.later_store().load_latest("t").channel_values["log"] == ["fresh", "next", "a", "b", "c"]


def streaming_in_every_mode(stores):
    recorder = Recorder()

    def speak(name, input):
        token = tv.GraphEvent()
        token.type, token.node_name, token.data = Event.LLM_TOKEN, name, {"token": name + "!"}
        input.stream_cb(token)
        return [tv.ChannelWrite("log", [name])]

    definition = chain(recorder.node(speak), ["a", "b"])
    first = []
    stores.engine(definition).run_stream(tv.RunConfig(thread_id="t", stream_mode=tv.StreamMode.TOKENS), first.append)
    assert [(event.type, event.data) for event in first] == [(Event.LLM_TOKEN, {"token": "a!"}),
                                                             (Event.LLM_TOKEN, {"token": "b!"})]

    events = []
    config = tv.RunConfig(thread_id="t", input={"log": ["more"]}, resume_if_exists=True,
                          stream_mode=tv.StreamMode.ALL)
    result = stores.later_engine(definition).run_stream(config, events.append)
    assert result.output["log"] == ["a", "b", "more", "a", "b"]
    assert [(event.type, event.node_name) for event in events] == [
        (Event.NODE_START, "a"), (Event.LLM_TOKEN, "a"), (Event.NODE_END, "a"), (Event.CHANNEL_WRITE, "a"),
        (Event.CHANNEL_WRITE, ""), (Event.CHANNEL_WRITE, ""),
        (Event.NODE_START, "b"), (Event.LLM_TOKEN, "b"), (Event.NODE_END, "b"), (Event.CHANNEL_WRITE, "b"),
        (Event.CHANNEL_WRITE, ""), (Event.CHANNEL_WRITE, ""),
    ]
    # Each step's VALUES event shows what that step's checkpoint holds.
    values = [event.data for event in events if event.type == Event.CHANNEL_WRITE and "values" in event.data]
    saved = {checkpoint.step: checkpoint for checkpoint in stores.later_store().list("t", 2)}
    assert [value["values"]["log"] for value in values] == [saved[value["step"]].channel_values["log"]
                                                            for value in values]
    debug = [event.data["debug"] for event in events if event.type == Event.CHANNEL_WRITE and "debug" in event.data]
    assert [entry["tasks"] for entry in debug] == [["a"], ["b"]]
    assert stores.later_engine(definition).get_state("t")["global_version"] == debug[-1]["global_version"]


def send_fan_out_paused_by_one_task(stores):
    recorder = Recorder()

    def split(name, input):
        return [tv.Send("worker", {"item": item}) for item in input.state.get("items")]

    def work(name, input):
        item = input.state.get("item")
        if item == "b" and input.ctx.resume_value is None:
            raise tv.NodeInterrupt("which b?", {"item": item})
        return [tv.ChannelWrite("log", [f"{item}{input.ctx.resume_value or ''}"])]

    definition = graph({"split": {"type": recorder.node(split)}, "worker": {"type": recorder.node(work)}},
                       [("__start__", "split"), ("split", "__end__")])
    definition["channels"]["items"] = {}

    paused = stores.engine(definition).run(tv.RunConfig(thread_id="t", input={"items": ["a", "b", "c"]}))
    assert (paused.interrupted, paused.interrupt_node, paused.interrupt_value) == (True, "worker", {"item": "b"})
    pause = stores.later_store().load_latest("t")
    assert list(pause.next_nodes) == ["worker"] * 3
    assert [send["input"] for send in pause.metadata["sends"]] == [{"item": "a"}, {"item": "b"}, {"item": "c"}]

    done = stores.later_engine(definition).resume("t", "2")
    assert done.output["log"] == ["a", "b2", "c"]  # in the order sent, whatever ran again
    assert recorder.calls == {"split": 1, "worker": 4}
    assert recorder.answers["worker"] == [None, None, None, "2"]


def flaky_step(recorder, failures):
    """A step of `steady` and `flaky`, which raises on its first `failures` calls."""

    def flaky(name, input):
        if recorder.calls[name] <= failures:
            raise ConnectionError(f"{name} failed on call {recorder.calls[name]}")
        return [tv.ChannelWrite("log", [name])]

    return graph(
        {"steady": {"type": recorder.logger()},
         "flaky": {"type": recorder.node(flaky), "retry_policy": FLAKY_RETRIES}},
        [("__start__", "steady"), ("__start__", "flaky"), ("steady", "__end__"), ("flaky", "__end__")],
    )


def cancelled_mid_wait_then_resumed(stores):
    recorder = Recorder()
    waiting = threading.Event()

    def wait_for_cancel(name, input):
        if recorder.calls[name] > 1:
            return [tv.ChannelWrite("log", [name])]
        waiting.set()
        for _ in range(3000):  # a hang guard: the test cancels at once
            if input.ctx.cancel_token.is_cancelled():
                raise RuntimeError(f"{name} stopped waiting")
            time.sleep(0.01)
        raise AssertionError("the run was never cancelled")

    definition = graph({"steady": {"type": recorder.logger()}, "waiter": {"type": recorder.node(wait_for_cancel)}},
                       [("__start__", "steady"), ("__start__", "waiter"), ("steady", "__end__"),
                        ("waiter", "__end__")])
    config = tv.RunConfig(thread_id="t")
    config.cancel_token = tv.CancelToken()
    ended = {}

    def run():
        try:
            stores.engine(definition).run(config)
        except RuntimeError as error:
            ended["error"] = error

    runner = threading.Thread(target=run)
    runner.start()
    assert waiting.wait(30)
    config.cancel_token.cancel()
    runner.join(60)
    assert "run cancelled (thread 't', step 0)" in str(ended["error"])
    start = stores.later_store().load_latest("t")
    assert [write.node_name for write in stores.later_store().get_writes("t", start.id)] == ["steady"]

    assert stores.later_engine(definition).resume("t").output["log"] == ["steady", "waiter"]
    assert recorder.calls == {"steady": 1, "waiter": 2}


FANNED_OUT = 8


def send_fan_out_on_several_workers(stores):
    recorder = Recorder()

    seen = collections.defaultdict(list)  # item -> the resume value of each of its calls

    def work(name, input):
        item = input.state.get("item")
        seen[item].append(input.ctx.resume_value)
        time.sleep(0.01)  # lets the step's other tasks start on other workers meanwhile
        if item % 3 == 1 and input.ctx.resume_value is None:
            raise tv.NodeInterrupt("check", {"item": item})
        return [tv.ChannelWrite("log", [item])]

    fan = recorder.node(lambda name, input: [tv.Send("work", {"item": item}) for item in range(FANNED_OUT)])
    definition = graph({"fan": {"type": fan}, "work": {"type": recorder.node(work)}},
                       [("__start__", "fan"), ("fan", "__end__")])
    engine = stores.engine(definition)
    engine.set_worker_count(4)
    paused = engine.run(tv.RunConfig(thread_id="t"))
    assert paused.interrupted
    finished = {write.task_path for write in stores.later_store().get_writes("t", paused.checkpoint_id)}
    assert finished == {f"1/{item}" for item in range(FANNED_OUT) if item % 3 != 1}

    later = stores.later_engine(definition)
    later.set_worker_count(4)
    # Each task that asked reads an answer of its own: a resume answers the task
    # that paused, and the other askers, not yet answered, pause again.
    asked = [item for item in range(FANNED_OUT) if item % 3 == 1]
    for waiting in range(len(asked), 0, -1):
        result = later.resume("t", "ok")
        assert result.interrupted == (waiting > 1)
    assert result.output["log"] == list(range(FANNED_OUT))
    assert all(seen[item] == [None] for item in range(FANNED_OUT) if item not in asked)
    assert all(seen[item][-1] == "ok" and set(seen[item][:-1]) == {None} for item in asked)
    assert sorted(len(seen[item]) for item in asked) == [2, 3, 4]


def a_retry_that_succeeds(stores):
    recorder = Recorder()
    result = stores.engine(flaky_step(recorder, failures=1)).run(tv.RunConfig(thread_id="t"))
    assert result.output["log"] == ["steady", "flaky"]
    assert recorder.calls == {"steady": 1, "flaky": 2}
    history = stores.later_store().list("t", 100)
    assert history_phases(history) == [("Before", -1, ["steady", "flaky"]), ("Completed", 0, [])]


def retries_spent_then_resumed(stores):
    recorder = Recorder()
    definition = flaky_step(recorder, failures=FLAKY_RETRIES["max_retries"] + 1)
    with pytest.raises(ConnectionError, match="flaky failed on call 3") as failed:
        stores.engine(definition).run(tv.RunConfig(thread_id="t"))
    assert (failed.value.node_name, failed.value.attempts) == ("flaky", 3)
    start = stores.later_store().load_latest("t")
    assert start.interrupt_phase == Phase.Before
    assert [write.node_name for write in stores.later_store().get_writes("t", start.id)] == ["steady"]

    # The resume runs only the task that failed; steady's kept writes stand in for it.
    done = stores.later_engine(definition).resume("t")
    assert done.output["log"] == ["steady", "flaky"]
    assert recorder.calls == {"steady": 1, "flaky": 4}


def node_cache_across_threads(stores):
    recorder = Recorder()
    square = recorder.node(lambda name, input: [tv.ChannelWrite("answer", input.state.get("answer") ** 2)])
    definition = chain(square, ["square"])
    engine = stores.engine(definition)
    engine.set_node_cache_enabled("square", True, tv.CacheScope.Reusable)

    answers = {thread: engine.run(tv.RunConfig(thread_id=thread, input={"answer": value})).output["answer"]
               for thread, value in (("t1", 3), ("t2", 3), ("t3", 4))}
    assert answers == {"t1": 9, "t2": 9, "t3": 16}
    assert recorder.calls == {"square": 2}
    stats = engine.node_cache_stats()
    assert (stats["hits"], stats["misses"], stats["size"]) == (1, 2, 2)
    # The replayed result is saved like one the node returned.
    reader = stores.later_store()
    for thread, value in answers.items():
        latest = reader.load_latest(thread)
        assert (latest.interrupt_phase, latest.channel_values["answer"]) == (Phase.Completed, value)
        assert latest.channel_versions == reader.load_latest("t1").channel_versions
    # A streamed run is never served from the cache, nor adds to it.
    streamed = engine.run_stream(tv.RunConfig(thread_id="t4", input={"answer": 3}), lambda event: None)
    assert streamed.output["answer"] == 9
    assert recorder.calls == {"square": 3}
    assert engine.node_cache_stats() == stats


def node_cache_bypassed_where_it_must_be(stores):
    recorder = Recorder()

    def double(name, input):
        return [tv.ChannelWrite("log", [f"{input.state.get('item')}x2 {input.ctx.resume_value}"])]

    fan = recorder.node(lambda name, input: [tv.Send("double", {"item": item}) for item in (1, 2, 1)])
    definition = graph({"fan": {"type": fan}, "double": {"type": recorder.node(double)}},
                       [("__start__", "fan"), ("fan", "__end__")], interrupt_before=["double"])
    engine = stores.engine(definition)
    engine.set_node_cache_enabled("double", True, tv.CacheScope.Reusable)

    # Sends with different inputs never share an entry; a task handed a resume value is never served from it.
    for thread in ("t1", "t2"):
        assert engine.run(tv.RunConfig(thread_id=thread)).interrupted
        assert engine.resume(thread, thread).output["log"] == [f"1x2 {thread}", f"2x2 {thread}", f"1x2 {thread}"]
    assert recorder.calls == {"fan": 2, "double": 6}
    assert engine.node_cache_stats()["hits"] == 0


LONG_TURNS = 40


def long_list_grown_over_many_turns(stores):
    recorder = Recorder()

    def reply(name, input):
        said = input.state.get("log")[-1]
        if said == "ask" and input.ctx.resume_value is None:
            raise tv.NodeInterrupt("say what?", None)
        return [tv.ChannelWrite("log", [f"re {input.ctx.resume_value or said}"])]

    definition = chain(recorder.node(reply), ["reply"])
    engine = stores.engine(definition)
    ends = {}
    for turn in range(LONG_TURNS):
        engine.run(tv.RunConfig(thread_id="t", input={"log": [f"u{turn}"]}, resume_if_exists=True))
        ends[turn] = stores.store.load_latest("t").id
    expected = [text for turn in range(LONG_TURNS) for text in (f"u{turn}", f"re u{turn}")]

    later = stores.later_engine(definition)
    assert later.get_state("t")["channels"]["log"]["value"] == expected
    assert later.run(tv.RunConfig(thread_id="t", input={"log": ["ask"]}, resume_if_exists=True)).interrupted
    assert stores.later_engine(definition).resume("t", "answer").output["log"] == expected + ["ask", "re answer"]

    # Every turn's last checkpoint still reads the list as it was then, and a fork
    # of an old one grows from there without touching the thread it came from.
    reader = stores.later_store()
    for turn, checkpoint_id in ends.items():
        assert reader.load_by_id(checkpoint_id).channel_values["log"] == expected[:2 * turn + 2]
    later.fork("t", "t-old", ends[9])
    branch = later.run(tv.RunConfig(thread_id="t-old", input={"log": ["other"]}, resume_if_exists=True))
    assert branch.output["log"] == expected[:20] + ["other", "re other"]
    assert reader.load_latest("t").channel_values["log"] == expected + ["ask", "re answer"]


def long_list_of_a_deleted_thread_started_again(stores):
    recorder = Recorder()
    definition = chain(recorder.logger(), ["reply"])
    engine, later = stores.engine(definition), stores.later_engine(definition)
    for turn in range(LONG_TURNS // 4):
        engine.run(tv.RunConfig(thread_id="t", input={"log": [f"old {turn}"]}, resume_if_exists=True))
    assert len(later.get_state("t")["channels"]["log"]["value"]) == LONG_TURNS // 2  # read (and kept) by the other

    stores.store.delete_thread("t")
    assert later.get_state("t") is None
    # The thread begins again from nothing, whichever store object serves its turns.
    for turn in range(3):
        which = (engine, later)[turn % 2]
        which.run(tv.RunConfig(thread_id="t", input={"log": [f"new {turn}"]}, resume_if_exists=True))
    expected = [text for turn in range(3) for text in (f"new {turn}", "reply")]
    assert engine.get_state("t")["channels"]["log"]["value"] == expected
    assert later.get_state("t")["channels"]["log"]["value"] == expected
    history = stores.later_store().list("t", 100)
    assert history_phases(history) == [phase for turn in range(3)
                                       for phase in (("Before", turn - 1, ["reply"]), ("Completed", turn, []))]
    completed = [checkpoint.channel_values["log"] for checkpoint in history[::2]]
    assert completed == [expected[:6], expected[:4], expected[:2]]


BRANCHINGS = 10  # more than the links a stored list's chain keeps before it is stored whole again


def long_list_branched_again_and_again(stores):
    recorder = Recorder()

    def reply(name, input):
        if input.ctx.resume_value is None:
            raise tv.NodeInterrupt("which?", None)
        return [tv.ChannelWrite("log", [input.ctx.resume_value])]

    definition = chain(recorder.node(reply), ["reply"])
    engine = stores.engine(definition)
    expected, abandoned = [], {}
    for turn in range(BRANCHINGS):
        pause = engine.run(tv.RunConfig(thread_id="t", input={"log": [f"u{turn}"]}, resume_if_exists=True))
        engine.resume("t", f"first {turn}")  # extends the list past the pause ...
        abandoned[stores.store.load_latest("t").id] = expected + [f"u{turn}", f"first {turn}"]
        # ... so the branch from the pause starts a list of its own from there.
        engine.resume_from(tv.RunConfig(thread_id="t"), pause.checkpoint_id, f"second {turn}")
        expected += [f"u{turn}", f"second {turn}"]

    reader = stores.later_store()
    assert reader.load_latest("t").channel_values["log"] == expected
    for checkpoint_id, log in abandoned.items():
        assert reader.load_by_id(checkpoint_id).channel_values["log"] == log
    finished = stores.later_engine(definition).run(
        tv.RunConfig(thread_id="t", input={"log": ["last"]}, resume_if_exists=True))
    assert finished.interrupted


def one_turn_at_a_time_while_a_resume_runs(stores):
    started, release = threading.Event(), threading.Event()

    def held(name, input):
        if input.ctx.resume_value is None:
            raise tv.NodeInterrupt("hold?", None)
        started.set()
        release.wait(60)
        return [tv.ChannelWrite("log", [name])]

    recorder = Recorder()
    definition = chain(recorder.node(held), ["held"])
    engine = stores.engine(definition)
    pause = engine.run(tv.RunConfig(thread_id="t"))
    ended = {}

    def resume():
        try:
            ended["result"] = engine.resume("t", "go")
        except Exception as error:  # noqa: BLE001 (the test reads it)
            ended["error"] = error

    runner = threading.Thread(target=resume)
    runner.start()
    try:
        assert started.wait(30), ended
        other = stores.later_engine(definition)
        second_callers = {
            "resume": lambda: engine.resume("t", "again"),
            "resume_from": lambda: engine.resume_from(tv.RunConfig(thread_id="t"), pause.checkpoint_id, "again"),
            "run_stream": lambda: engine.run_stream(tv.RunConfig(thread_id="t", resume_if_exists=True), print),
            "update_state": lambda: engine.update_state("t", {"log": ["edit"]}),
            "resume on another store object": lambda: other.resume("t", "again"),
        }
        for name, call in second_callers.items():
            with pytest.raises(tv.ThreadBusyError, match="thread 't' has a turn running") as refused:
                call()
            assert refused.value.thread_id == "t", name
    finally:
        release.set()
        runner.join(60)
    assert ended["result"].output["log"] == ["held"]
    assert recorder.calls == {"held": 2}
    history = stores.later_store().list("t", 100)
    assert one_unbranched_history(history)
    assert history[0].interrupt_phase == Phase.Completed


FEATURES = [
    a_store_only_the_engine_holds,
    subgraph_paused_and_resumed,
    fork_of_a_pause_inside_a_subgraph,
    resume_from_a_pause_inside_a_subgraph_twice,
    sends_to_a_subgraph_node,
    a_retried_subgraph_node,
    interrupt_and_resume,
    resume_from_an_earlier_pause,
    fork_a_paused_thread_and_an_old_checkpoint,
    update_state_as_a_node_and_by_overwrite,
    streaming_in_every_mode,
    send_fan_out_paused_by_one_task,
    send_fan_out_on_several_workers,
    cancelled_mid_wait_then_resumed,
    a_retry_that_succeeds,
    retries_spent_then_resumed,
    node_cache_across_threads,
    node_cache_bypassed_where_it_must_be,
    long_list_grown_over_many_turns,
    long_list_branched_again_and_again,
    long_list_of_a_deleted_thread_started_again,
    one_turn_at_a_time_while_a_resume_runs,
]


@pytest.mark.parametrize("kind", STORE_KINDS)
@pytest.mark.parametrize("feature", FEATURES, ids=lambda feature: feature.__name__)
def test_a_graph_feature_keeps_its_promises_on_every_store(feature, kind, request):
    feature(Stores(kind, request))
