"""Compiling and running graphs of Python nodes: routing, reducers, conditions, results."""

import gc
import weakref

import jsonschema
import pytest

import tovaline as tv
from engine_helpers import FnNode, chain, compile_graph, counting_loop, log_name, node_type, unique


def run(engine, **config):
    return engine.run(tv.RunConfig(thread_id=config.pop("thread_id", "t"), **config))


def test_linear_chain_state_trace_and_versions():
    seen = []

    def record(name, input):
        seen.append((name, input.state.channel_version("log"), input.state.global_version(), input.ctx.step))
        return tv.ChannelWrite("log", name)

    result = run(compile_graph(chain("a", "b", "c", node=node_type(record))))
    assert result.output["log"] == ["a", "b", "c"]
    assert result.execution_trace == ["a", "b", "c"]
    assert result.max_steps_exhausted is False
    # Each node sees the state of its step's start: one more write per step.
    assert seen == [("a", 0, 0, 0), ("b", 1, 1, 1), ("c", 2, 2, 2)]


def nested(depth):
    """A value of lists and dicts `depth` levels deep, with scalars beside each level."""
    value = "leaf"
    for level in range(depth):
        value = [value, level] if level % 2 else {"inner": value, "level": level, "text": "t" * 20}
    return value


@pytest.mark.parametrize("depth", [0, 1, 2, 8, 9, 40, 900])
def test_values_of_any_depth_survive_a_run_and_are_freed_with_its_records(depth):
    # The records a run leaves to Python (its config, its result) free their
    # values by a path of their own for shallow levels and the library's below.
    def relay(name, input):
        return tv.ChannelWrite("out", {"copy": input.state.get("v")})

    engine = compile_graph(
        {
            "channels": {"v": {}, "out": {}},
            "nodes": {"relay": {"type": node_type(relay)}},
            "edges": [{"from": "__start__", "to": "relay"}, {"from": "relay", "to": "__end__"}],
        }
    )
    for _ in range(3):
        config = tv.RunConfig(thread_id="t", input={"v": nested(depth)})
        result = engine.run(config)
        assert result.output["out"] == {"copy": nested(depth)}
        assert config.input == {"v": nested(depth)}
        del config, result


def test_branching_with_a_python_condition():
    name = unique("cond")
    tv.ConditionRegistry.register_condition(name, lambda state: "big" if state.get("n") > 10 else "small")
    definition = chain("start", channels={"log": {"reducer": "append"}, "n": {}})
    definition["nodes"].update({"big": definition["nodes"]["start"], "small": definition["nodes"]["start"]})
    definition["edges"] = [
        {"from": "__start__", "to": "start"},
        {"from": "start", "condition": name, "routes": {"big": "big", "small": "small"}},
    ]
    engine = compile_graph(definition)
    assert run(engine, input={"n": 50}).output["log"] == ["start", "big"]
    assert run(engine, input={"n": 1}).output["log"] == ["start", "small"]


@pytest.mark.parametrize(
    "answer, error",
    [
        ("nowhere", "returned 'nowhere', which is not one of its routes"),
        (42, "Unable to cast Python instance of type"),
    ],
)
def test_bad_condition_answers_fail_the_run(answer, error):
    name = unique("cond")
    tv.ConditionRegistry.register_condition(name, lambda state: answer)
    definition = chain("a")
    definition["edges"][-1] = {"from": "a", "condition": name, "routes": {"end": "__end__"}}
    with pytest.raises(RuntimeError, match=error):
        run(compile_graph(definition))


@pytest.mark.parametrize("given, message", [
    ({"log": ["x"], "nope": 1}, "run input names 'nope', which is not a channel of the graph"),
    ([1], "run input must be an object"),
])
def test_a_bad_run_input_is_a_value_error_before_anything_runs(given, message):
    ran = []
    engine = compile_graph(chain("a", node=node_type(lambda name, input: ran.append(name))), tv.InMemoryCheckpointStore())
    with pytest.raises(ValueError, match=message):
        run(engine, input=given)
    assert ran == [] and engine.get_state("t") is None


def test_loop_stops_at_max_steps_with_the_flag_set():
    inc = node_type(lambda name, input: tv.ChannelWrite("n", input.state.get("n") + 1))
    definition = {
        "channels": {"n": {"default": 0}},
        "nodes": {"inc": {"type": inc}},
        "edges": [{"from": "__start__", "to": "inc"}, {"from": "inc", "to": "inc"}],
    }
    result = run(compile_graph(definition), max_steps=5)
    assert result.output["n"] == 5
    assert result.max_steps_exhausted is True
    assert result.output["_tovaline"] == {"max_steps_exhausted": True}


def test_send_fan_out_gives_each_task_its_own_input():
    split = node_type(lambda name, input: [tv.Send("worker", {"item": i}) for i in input.state.get("items")])
    worker = node_type(lambda name, input: tv.ChannelWrite("results", input.state.get("item") * 10))
    definition = {
        "channels": {"items": {}, "results": {"reducer": "append", "default": []}},
        "nodes": {"split": {"type": split}, "worker": {"type": worker}},
        "edges": [{"from": "__start__", "to": "split"}],
    }
    result = run(compile_graph(definition), input={"items": [1, 2, 3]})
    assert result.output["results"] == [10, 20, 30]
    assert result.execution_trace == ["split", "worker", "worker", "worker"]


def test_command_jumps_past_the_edges_and_writes_its_updates():
    jump = node_type(lambda name, input: tv.Command("finish", [tv.ChannelWrite("log", "jumped")]))
    definition = chain("start", "skipped", "finish")
    definition["nodes"]["start"] = {"type": jump}
    result = run(compile_graph(definition))
    assert result.execution_trace == ["start", "finish"]
    assert result.output["log"] == ["jumped", "finish"]


def test_barrier_fires_once_every_source_completed():
    definition = chain("a", "a2")
    definition["nodes"].update({"b": definition["nodes"]["a"], "join": definition["nodes"]["a"]})
    definition["edges"] = [
        {"from": "__start__", "to": "a"},
        {"from": "__start__", "to": "b"},
        {"from": "a", "to": "a2"},
        {"from": ["a2", "b"], "to": "join"},
    ]
    result = run(compile_graph(definition))
    # b completes in step 0, a2 in step 1: join runs once, in step 2.
    assert result.execution_trace == ["a", "b", "a2", "join"]


def test_builtin_and_python_reducers():
    name = unique("sum")
    tv.ReducerRegistry.register_reducer(name, lambda current, incoming: (current or 0) + incoming)
    writes = node_type(
        lambda node, input: [
            tv.ChannelWrite("total", 5),
            tv.ChannelWrite("total", 7),
            tv.ChannelWrite("log", ["x", "y"]),
            tv.ChannelWrite("last", 1),
            tv.ChannelWrite("last", 2),
        ]
    )
    definition = chain(
        "w",
        node=writes,
        channels={"total": {"reducer": name}, "log": {"reducer": "append"}, "last": {"reducer": "overwrite"}},
    )
    engine = compile_graph(definition)
    assert run(engine).output == {
        "total": 12,
        "log": ["x", "y"],
        "last": 2,
        "_tovaline": {"max_steps_exhausted": False},
    }
    # Replacing the dict entry changes the next run of the engine compiled before.
    tv_native = pytest.importorskip("tovaline_engine._tovaline")
    tv_native._python_reducers[name] = lambda current, incoming: (current or 0) * 10 + incoming
    assert run(engine).output["total"] == 57
    del tv_native._python_reducers[name]
    with pytest.raises(RuntimeError, match=f"reducer '{name}' is registered with the C\\+\\+ ReducerRegistry"):
        run(engine)


def test_overwrite_write_shrinks_an_appending_channel():
    reset = node_type(lambda name, input: tv.ChannelWrite("log", [], tv.ChannelWrite.OVERWRITE))
    definition = chain("reset", node=reset)
    assert run(compile_graph(definition), input={"log": [1, 2]}).output["log"] == []


class TaggedWrite(tv.ChannelWrite):
    """A ChannelWrite subclass, as a node may return one."""


def gen_result(name, input):
    yield tv.ChannelWrite("log", "one")
    yield tv.ChannelWrite("log", "two")
    yield tv.Send("sink", {})


@pytest.mark.parametrize(
    "returned, log",
    [
        (None, []),
        ([], []),
        ((), []),
        ({}, []),
        ("", []),
        (tv.ChannelWrite("log", "w"), ["w"]),
        (tv.NodeResult(), []),
        # Instances of a Python subclass are records of their base class too.
        (TaggedWrite("log", "sub"), ["sub"]),
        ([TaggedWrite("log", "a"), tv.ChannelWrite("log", "b")], ["a", "b"]),
    ],
)
def test_accepted_node_results(returned, log):
    definition = chain("n", node=node_type(lambda name, input: returned))
    assert run(compile_graph(definition)).output["log"] == log


def test_generator_result_keeps_its_order():
    definition = chain("n", node=node_type(gen_result))
    definition["nodes"]["sink"] = {"type": node_type(lambda name, input: None)}
    result = run(compile_graph(definition))
    assert result.output["log"] == ["one", "two"]
    assert result.execution_trace == ["n", "sink"]


@pytest.mark.parametrize(
    "returned, message",
    [
        ([tv.Command("a"), tv.Command("a")], "run(input) returned multiple Command instances; only one is allowed per node."),
        ([tv.NodeResult()], "result list must contain ChannelWrite / Send / Command instances; got <class '"),
        ("text", "result list must contain ChannelWrite / Send / Command instances; got <class 'str'>"),
        ({"k": 1}, "result list must contain ChannelWrite / Send / Command instances; got <class 'str'>"),
        (5, "must return an iterable of ChannelWrite, a NodeResult, a Command, a Send, or None; got <class 'int'>"),
        # Records made by __new__ alone hold nothing to read.
        (tv.ChannelWrite.__new__(tv.ChannelWrite), "made without __init__ (by __new__ alone) and holds nothing"),
        ([tv.ChannelWrite("log", "a"), tv.Send.__new__(tv.Send)], "made without __init__ (by __new__ alone)"),
        (tv.Command.__new__(tv.Command), "made without __init__ (by __new__ alone)"),
    ],
)
def test_wrong_node_results_raise_type_error(returned, message):
    definition = chain("n", node=node_type(lambda name, input: returned))
    with pytest.raises(TypeError) as raised:
        run(compile_graph(definition))
    assert message in str(raised.value)
    assert raised.value.node_name == "n"


@pytest.mark.parametrize(
    "returned, told",
    [
        # The habit of other graph libraries: the cause says what to write instead.
        ({"k": 1}, "node 'n' returned a dict; a node does not return a dict of channel values: return "
                   "[ChannelWrite(channel, value) for channel, value in updates.items()] instead."),
        ("text", "node 'n' returned a str; run(input) must return a ChannelWrite(channel, value)"),
        (5, "node 'n' returned an int; run(input) must return a ChannelWrite(channel, value)"),
    ],
)
def test_wrong_node_results_are_explained_by_their_cause(returned, told):
    definition = chain("n", node=node_type(lambda name, input: returned))
    with pytest.raises(TypeError) as raised:
        run(compile_graph(definition))
    assert type(raised.value.__cause__) is TypeError
    assert str(raised.value.__cause__).startswith(told)
    assert "a NodeResult, a Command, a Send or None" in str(raised.value.__cause__)


def test_node_errors_reach_python_as_the_node_exception():
    def fail(name, input):
        raise KeyError("missing thing")

    with pytest.raises(KeyError) as raised:
        run(compile_graph(chain("boom", node=node_type(fail))))
    assert raised.value.node_name == "boom"
    assert raised.value.attempts == 1


class PlainConfig(tv.RunConfig):
    pass


class PlainEngine(tv.GraphEngine):
    pass


# engine.run(config) is read without the binding library's dispatcher; every
# other form goes to the method it bound. Both must end a run alike.
RUN_FORMS = {
    "run(config)": lambda engine, config: engine.run(config),
    "run(config=config)": lambda engine, config: engine.run(config=config),
    "run(config, None)": lambda engine, config: engine.run(config, None),
    "run(config, metadata)": lambda engine, config: engine.run(config, metadata=tv.RunMetadata()),
    "a RunConfig subclass": lambda engine, config: engine.run(PlainConfig(config.thread_id, config.input)),
    "through the class": lambda engine, config: tv.GraphEngine.run(engine, config),
    "a GraphEngine subclass": lambda engine, config: PlainEngine.run(engine, config),
}


@pytest.mark.parametrize("form", RUN_FORMS)
def test_every_form_of_run_ends_a_run_alike(form):
    def write_or_fail(name, input):
        if input.state.get("fail"):
            raise KeyError("asked to fail")
        return tv.ChannelWrite("log", [name, input.state.get("n")])

    channels = {"log": {"reducer": "append", "default": []}, "n": {}, "fail": {}}
    engine = compile_graph(chain("a", "b", node=node_type(write_or_fail), channels=channels))
    result = RUN_FORMS[form](engine, tv.RunConfig(thread_id="t", input={"n": 7}))
    assert type(result) is tv.RunResult
    assert result.output["log"] == ["a", 7, "b", 7] and result.execution_trace == ["a", "b"]
    with pytest.raises(KeyError, match="asked to fail") as raised:
        RUN_FORMS[form](engine, tv.RunConfig(thread_id="t", input={"fail": True}))
    assert raised.value.node_name == "a"


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda engine: engine.run(None), "incompatible function arguments"),
        (lambda engine: engine.run({"thread_id": "t"}), "incompatible function arguments"),
        (lambda engine: engine.run(), "incompatible function arguments"),
        (lambda engine: engine.run(tv.RunConfig(), bogus=1), "incompatible function arguments"),
        (lambda engine: engine.run(tv.RunConfig(), None, None), "incompatible function arguments"),
        (lambda engine: engine.run(tv.RunConfig.__new__(tv.RunConfig)), "made without __init__"),
    ],
)
def test_run_with_arguments_it_does_not_take_raises_the_bound_methods_error(call, text):
    with pytest.raises(TypeError, match=text):
        call(compile_graph(chain("a", node=node_type(log_name))))


# A run's result, and a RunConfig made by calling the class, are made by the
# binding itself, outside the binding library's registry of instances, and a
# run's `.output` is read without its dispatcher: they must behave as the
# library's own objects do.
class TestRecordsOfARun:
    def test_init_called_again_keeps_a_runs_result(self):
        result = run(compile_graph(chain("a", node=node_type(log_name))))
        output = result.output
        assert result.__init__() is None and tv.RunResult.__init__(result) is None
        assert result.output == output and result.execution_trace == ["a"]

    class KeptResult(tv.RunResult):
        pass

    @pytest.mark.parametrize(
        "read, expected",
        [
            (lambda: tv.RunResult().output, None),
            (lambda: TestRecordsOfARun.KeptResult().output, None),
            (lambda: tv.RunResult.__new__(tv.RunResult).output, (TypeError, "made without __init__")),
            (lambda: tv.RunResult.output.fget(tv.RunConfig()), (TypeError, "incompatible function arguments")),
            (lambda: tv.RunResult.output.fget(), (TypeError, "incompatible function arguments")),
            (lambda: tv.RunResult.output.fget(tv.RunResult(), 1), (TypeError, "incompatible function arguments")),
        ],
        ids=["made by hand", "a subclass", "made by __new__ alone", "another record", "no argument", "two"],
    )
    def test_output_of_any_other_object_is_read_as_the_library_reads_it(self, read, expected):
        if isinstance(expected, tuple):
            with pytest.raises(expected[0], match=expected[1]):
                read()
        else:
            assert read() == expected

    def test_the_objects_of_a_run_go_when_their_last_reference_does(self):
        engine = compile_graph(chain("a", node=node_type(log_name)))
        config = tv.RunConfig(thread_id="t", input={"log": ["first"]})
        result = engine.run(config)
        gone = [weakref.ref(config), weakref.ref(result)]
        del config, result
        assert [ref() for ref in gone] == [None, None]

    class KeptConfig(tv.RunConfig):
        pass

    # Objects of exactly these classes made outside the registry are freed by
    # the binding's own path; every other one (a subclass's, one the library
    # made) by the library's. Either clears its weak references, callbacks run.
    @pytest.mark.parametrize(
        "make",
        [
            lambda: tv.RunConfig(thread_id="t", input={"n": 1}),
            lambda: compile_graph(chain("a", node=node_type(log_name))).run(tv.RunConfig(thread_id="t")),
            lambda: tv.ChannelWrite("out", [1, {"n": 2}]),
            lambda: TestRecordsOfARun.KeptConfig(thread_id="t"),
            lambda: TestRecordsOfARun.KeptResult(),
            lambda: tv.RunResult(),
            lambda: tv.RunConfig(thread_id=b"t"),
        ],
        ids=["RunConfig(...)", "a run's result", "ChannelWrite(...)", "a RunConfig subclass", "a RunResult subclass",
             "RunResult() by hand", "RunConfig(...) read by __init__"],
    )
    def test_an_object_freed_clears_its_weak_references(self, make):
        made = make()
        called = []
        ref = weakref.ref(made, called.append)
        del made
        assert ref() is None and called == [ref]


@pytest.mark.parametrize(
    "exception, reason, value",
    [
        (tv.NodeInterrupt("approve?", {"amount": 3}), "approve?", {"amount": 3}),
        (tv.NodeInterrupt("no value", None), "no value", None),
    ],
)
def test_node_interrupt_pauses_the_run(exception, reason, value):
    def pause(name, input):
        raise exception

    definition = chain("ask", "after", node=node_type(pause))
    result = run(compile_graph(definition))
    assert result.interrupted is True
    assert result.interrupt_node == "ask"
    assert result.interrupt_value == value
    assert result.execution_trace == []


class UnreadableInterrupt(tv.NodeInterrupt):
    def __init__(self, broken):
        super().__init__("r", {"v": 1})
        self.broken = broken

    def __getattribute__(self, name):
        if name == object.__getattribute__(self, "broken"):
            raise ZeroDivisionError(f"{name} unreadable")
        return object.__getattribute__(self, name)


@pytest.mark.parametrize("broken", ["reason", "value"])
def test_an_interrupt_attribute_that_raises_replaces_the_interrupt(broken):
    def pause(name, input):
        raise UnreadableInterrupt(broken)

    with pytest.raises(ZeroDivisionError, match=f"{broken} unreadable"):
        run(compile_graph(chain("ask", node=node_type(pause))))


def test_views_kept_after_the_call_raise_instead_of_crashing():
    kept = {}

    def keep(name, input):
        kept["input"], kept["state"], kept["ctx"] = input, input.state, input.ctx
        return None

    run(compile_graph(chain("k", node=node_type(keep))))
    gc.collect()
    for reader in (
        lambda: kept["state"].get("log"),
        lambda: kept["state"].serialize(),
        lambda: kept["ctx"].step,
        lambda: kept["input"].state,
    ):
        with pytest.raises(RuntimeError, match="after the node or condition call that received it returned"):
            reader()


@pytest.mark.parametrize(
    "keep, read",
    [
        (lambda input: input, lambda kept: kept.state),
        (lambda input: input.state, lambda kept: kept.get("n")),
        (lambda input: input.ctx, lambda kept: kept.step),
        (lambda input: (input.state, input.state), lambda kept: kept[0].get("n")),
    ],
    ids=["input", "state", "ctx", "state read twice"],
)
def test_a_view_kept_from_an_earlier_call_refuses_during_the_next_call(keep, read):
    # The next call of the same node gets an input of its own: what the earlier
    # call kept stays closed while the new one reads its own step's state.
    kept, seen = [], []

    def on_step(input):
        if kept:
            with pytest.raises(RuntimeError, match="after the node or condition call that received it returned"):
                read(kept[-1])
        seen.append(input.state.get("n"))
        kept.append(keep(input))

    counting_loop(on_step).run(tv.RunConfig(thread_id="t", max_steps=4))
    assert seen == [0, 1, 2, 3]


def test_each_run_reads_its_own_state_through_the_node_input():
    seen = []

    def read(name, input):
        state = input.state
        seen.append((state.get("n"), state.get("n")))
        return None

    engine = compile_graph(chain("r", node=node_type(read), channels={"log": {"reducer": "append"}, "n": {}}))
    for n in (1, 2, 3):
        engine.run(tv.RunConfig(thread_id=f"t{n}", input={"n": n}))
    assert seen == [(1, 1), (2, 2), (3, 3)]


def test_views_during_the_call():
    seen = {}

    def look(name, input):
        state, ctx = input.state, input.ctx
        messages = state.get_messages()
        messages.append(tv.ChatMessage())
        seen.update(
            missing=state.get("not_a_channel"),
            messages_again=len(state.get_messages()),
            role=state.get_messages()[0].role,
            names=state.channel_names(),
            stream_mode=ctx.stream_mode,
            # A run without a token gets its own (cancelled at interpreter exit).
            token=ctx.cancel_token.is_cancelled(),
            has_deadline=ctx.has_deadline,
            remaining=ctx.deadline_remaining_ms,
            stream_cb=input.stream_cb,
            thread=ctx.thread_id,
            resume_value=ctx.resume_value,
            store=ctx.store,
        )
        with pytest.raises(AttributeError):
            ctx.step = 3
        return None

    definition = chain("look", node=node_type(look), channels={"messages": {"reducer": "append"}})
    run(compile_graph(definition), input={"messages": [{"role": "user", "content": "hi"}]}, thread_id="th")
    assert seen == {
        "missing": None,
        "messages_again": 1,
        "role": "user",
        "names": ["messages"],
        "stream_mode": 255,
        "token": False,
        "has_deadline": False,
        "remaining": None,
        "stream_cb": None,
        "thread": "th",
        "resume_value": None,
        "store": None,
    }


def test_run_context_carries_token_and_deadline():
    seen = {}

    def look(name, input):
        seen["token_cancelled"] = input.ctx.cancel_token.is_cancelled()
        seen["remaining"] = input.ctx.deadline_remaining_ms
        seen["trace"] = input.ctx.trace_id

    token = tv.CancelToken()
    config = tv.RunConfig(thread_id="t")
    config.cancel_token = token
    compile_graph(chain("look", node=node_type(look))).run(config, tv.RunMetadata(timeout_ms=60_000, trace_id="tr"))
    assert seen["token_cancelled"] is False
    assert 0 < seen["remaining"] <= 60_000
    assert seen["trace"] == "tr"


# A run its caller gave no token runs under the one its thread lends it, kept
# for the thread's next run: nothing a run's node keeps of it may stop a later run.
def test_a_run_token_a_node_kept_never_stops_a_later_run():
    kept = []

    def keep(name, input):
        kept.append(input.ctx.cancel_token)

    def cancel_kept(name, input):
        if name == "cancel":
            kept[0].cancel()
        return tv.ChannelWrite("log", name)

    run(compile_graph(chain("keep", node=node_type(keep))))
    result = run(compile_graph(chain("cancel", "after", node=node_type(cancel_kept))))
    assert result.output["log"] == ["cancel", "after"]
    assert kept[0].is_cancelled()


def test_a_run_that_cancelled_its_own_token_leaves_the_next_run_unstopped():
    def stop_here(name, input):
        input.ctx.cancel_token.cancel()
        return tv.ChannelWrite("log", name)

    stopping = compile_graph(chain("stop", "never", node=node_type(stop_here)))
    with pytest.raises(RuntimeError, match="run cancelled"):
        run(stopping)
    assert run(compile_graph(chain("a", "b"))).output["log"] == ["a", "b"]


# A run leaves room it made to the next run on its thread, and nothing of its
# own: a node's exception, with the frames and locals of its traceback, goes
# with the run whose node raised it.
class NodeFailure(Exception):
    pass


def test_a_node_failure_is_freed_with_its_run():
    raised = []

    def fail(name, input):
        error = NodeFailure("boom")
        raised.append(weakref.ref(error))
        raise error

    with pytest.raises(NodeFailure, match="boom"):
        run(compile_graph(chain("fail", node=node_type(fail))))
    gc.collect()
    assert raised[0]() is None


@pytest.mark.parametrize("cls", ["GraphState", "RunContext", "NodeInput", "GraphEngine", "ReducerRegistry"])
def test_view_and_singleton_classes_have_no_constructor(cls):
    with pytest.raises(TypeError, match="No constructor defined!"):
        getattr(tv, cls)()


def test_registries_are_singletons_and_refuse_non_callables():
    assert tv.ReducerRegistry.instance() is not None
    with pytest.raises(TypeError):
        tv.ReducerRegistry.register_reducer("x", 42)
    with pytest.raises(TypeError):
        tv.ConditionRegistry.register_condition("x", 42)
    with pytest.raises(TypeError):
        tv.NodeFactory.register_type("x", 42)
    native = pytest.importorskip("tovaline_engine._tovaline")
    assert "x" not in native._python_reducers and "x" not in native._python_factories


@pytest.mark.parametrize(
    "definition, message",
    [
        ([], r"graph definition: \$: must be an object"),
        ({"nodes": {"a": {"type": "no_such_type"}}}, r"\$\.nodes\.a\.type: unknown node type 'no_such_type'"),
        ({"nodes": {}, "channels": {"__x": {}}}, "'__x' is a reserved channel name"),
        ({"nodes": {}, "channels": {"c": {"reducer": "nope"}}}, "unknown reducer 'nope'"),
        ({"nodes": {}, "edges": [{"from": "a", "condition": "nope", "routes": {}}]}, "unknown condition 'nope'"),
        ({"nodes": {}, "edges": [{"from": "__start__", "to": "ghost"}]}, r"E3 \$\.edges\[0\]\.to: edge target 'ghost'"),
    ],
)
def test_compile_refuses_bad_definitions_with_runtime_error(definition, message):
    with pytest.raises(RuntimeError, match=message):
        compile_graph(definition)


def test_failed_compile_releases_python_nodes():
    made = []

    def factory(name, config, ctx):
        node = type("Node", (), {"run": lambda self, input: None, "get_name": lambda self: name})()
        made.append(weakref.ref(node))
        return node

    type_name = unique("leak")
    tv.NodeFactory.register_type(type_name, factory)
    definition = {"nodes": {"a": {"type": type_name}}, "edges": [{"from": "__start__", "to": "ghost"}]}
    with pytest.raises(RuntimeError):
        compile_graph(definition)
    gc.collect()
    assert len(made) == 1 and made[0]() is None


def test_factory_receives_name_config_and_context_and_missing_entry_fails():
    calls = []

    def factory(name, config, ctx):
        calls.append((name, config, type(ctx).__name__))
        return type("N", (), {"run": lambda self, input: None, "get_name": lambda self: name})()

    type_name = unique("factory")
    tv.NodeFactory.register_type(type_name, factory)
    definition = {"nodes": {"a": {"type": type_name, "config": {"k": [1]}}}, "edges": [{"from": "__start__", "to": "a"}]}
    compile_graph(definition)
    assert calls == [("a", {"k": [1]}, "NodeContext")]
    native = pytest.importorskip("tovaline_engine._tovaline")
    del native._python_factories[type_name]
    with pytest.raises(RuntimeError, match=f"node type '{type_name}' is registered with the C\\+\\+ NodeFactory"):
        compile_graph(definition)


# Each registry case: register(marker) under `name`, a definition that uses it, and
# what a run of the graph shows of the registered callable.
def _reducer_case(name):
    definition = chain(
        "w", node=node_type(lambda node, input: tv.ChannelWrite("total", 1)), channels={"total": {"reducer": name}}
    )
    register = lambda marker: tv.ReducerRegistry.register_reducer(name, lambda current, incoming: marker)
    return register, definition, lambda engine: run(engine).output["total"]


def _condition_case(name):
    definition = chain("start")
    definition["nodes"].update({"v1": definition["nodes"]["start"], "v2": definition["nodes"]["start"]})
    definition["edges"][-1] = {"from": "start", "condition": name, "routes": {"v1": "v1", "v2": "v2"}}
    register = lambda marker: tv.ConditionRegistry.register_condition(name, lambda state: marker)
    return register, definition, lambda engine: run(engine).output["log"][-1]


def _node_type_case(name):
    definition = chain("a")
    definition["nodes"]["a"]["type"] = name
    register = lambda marker: tv.NodeFactory.register_type(name, lambda node, config, ctx: FnNode(marker, log_name))
    return register, definition, lambda engine: run(engine).output["log"][-1]


@pytest.mark.parametrize(
    "case, dict_name, looked_up_at_compile, message",
    [
        (_reducer_case, "_python_reducers", False,
         "tovaline: reducer '{}' is registered with the C++ ReducerRegistry but missing from the Python reducer "
         "registry \u2014 did you call register_reducer from a different interpreter?"),
        (_condition_case, "_python_conditions", False,
         "tovaline: condition '{}' is registered with the C++ ConditionRegistry but missing from the Python condition "
         "registry \u2014 did you call register_condition from a different interpreter?"),
        (_node_type_case, "_python_factories", True,
         "tovaline: node type '{}' is registered with the C++ NodeFactory but missing from the Python factory "
         "registry \u2014 did you call register_type from a different interpreter?"),
    ],
)
def test_python_registries_look_the_callable_up_by_name(case, dict_name, looked_up_at_compile, message):
    name = unique("registry")
    register, definition, outcome = case(name)
    register("v1")
    engine = compile_graph(definition)
    assert outcome(engine) == "v1"
    # Re-registering replaces the callable; a graph compiled before sees it unless
    # the lookup happens at compile time (node factories).
    register("v2")
    assert outcome(compile_graph(definition) if looked_up_at_compile else engine) == "v2"
    native = pytest.importorskip("tovaline_engine._tovaline")
    del getattr(native, dict_name)[name]
    with pytest.raises(RuntimeError) as failure:
        outcome(compile_graph(definition) if looked_up_at_compile else engine)
    assert str(failure.value) == message.format(name)


def test_compile_argument_errors_and_keep_alive_attributes():
    definition = chain("a")
    with pytest.raises(TypeError):
        tv.GraphEngine.compile(definition, None)
    with pytest.raises(RuntimeError, match="Unable to cast Python instance"):
        tv.GraphEngine.compile(definition, tv.NodeContext(), 42)
    ctx = tv.NodeContext()
    engine = tv.GraphEngine.compile(definition, ctx)
    assert engine._pycontext is ctx and engine._pycheckpointstore is None
    store = tv.InMemoryCheckpointStore()
    assert tv.GraphEngine.compile(definition, ctx, store)._pycheckpointstore is store


def test_export_schema_names_python_node_types_and_is_fresh():
    type_name = node_type(log_name)
    first, second = tv.export_schema(), tv.export_schema()
    assert first == second and first is not second
    assert first["$schema"] == "https://json-schema.org/draft/2020-12/schema"
    types = [variant["properties"]["type"]["const"] for variant in first["$defs"]["node"]["oneOf"]]
    assert type_name in types


@pytest.mark.parametrize("config", [{"labels": ["a", "b"]}, {}, ["any", 1], "text", None])
def test_definitions_the_compiler_accepts_validate_against_the_exported_schema(config):
    type_name = node_type(log_name)
    definitions = [
        chain("a", "b"),
        {"nodes": {"p": {"type": type_name, "config": config}}, "edges": [{"from": "__start__", "to": "p"}]},
        {"channels": {"messages": {"reducer": "append", "default": []}},
         "nodes": {"agent": {"type": "llm_call", "config": {"model": "m", "tools": False}},
                   "tools": {"type": "tool_dispatch"}},
         "edges": [{"from": "__start__", "to": "agent"},
                   {"from": "agent", "condition": "has_tool_calls", "routes": {"tools": "tools", "end": "__end__"}},
                   {"from": "tools", "to": "agent"}]},
    ]
    validator = jsonschema.Draft202012Validator(tv.export_schema())
    for definition in definitions:
        tv.validate(definition)  # the compiler accepts it
        assert list(validator.iter_errors(definition)) == []


@pytest.mark.parametrize("where", ["reducer", "condition"])
def test_python_errors_in_reducers_and_conditions_reach_the_caller(where):
    def broken(*args):
        raise LookupError(f"{where} broke")

    name = unique(where)
    definition = chain("a")
    if where == "reducer":
        tv.ReducerRegistry.register_reducer(name, broken)
        definition["channels"]["log"]["reducer"] = name
    else:
        tv.ConditionRegistry.register_condition(name, broken)
        definition["edges"][-1] = {"from": "a", "condition": name, "routes": {"x": "__end__"}}
    with pytest.raises(LookupError, match=f"{where} broke"):
        run(compile_graph(definition))


def test_factory_returning_none_fails_when_the_node_runs():
    type_name = unique("none")
    tv.NodeFactory.register_type(type_name, lambda name, config, ctx: None)
    engine = compile_graph({"nodes": {"a": {"type": type_name}}, "edges": [{"from": "__start__", "to": "a"}]})
    with pytest.raises(AttributeError):
        run(engine)


def test_kept_stream_callable_refuses_after_the_call():
    kept = []
    engine = compile_graph(chain("k", node=node_type(lambda name, input: kept.append(input.stream_cb))))
    engine.run_stream(tv.RunConfig(thread_id="t"), lambda event: None)
    with pytest.raises(RuntimeError, match="stream_cb was used after"):
        kept[0](tv.GraphEvent())
