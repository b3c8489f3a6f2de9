"""run_stream: which events each stream mode admits, their order and payloads."""

import pytest

import tovaline as tv
from engine_helpers import chain, compile_graph, node_type

T = tv.GraphEvent.Type


def stream(engine, mode, **config):
    events = []
    result = engine.run_stream(tv.RunConfig(thread_id="t", stream_mode=mode, **config), events.append)
    return result, [(e.type, e.node_name, e.data) for e in events]


@pytest.fixture(scope="module")
def two_steps():
    def write_and_token(name, input):
        input.stream_cb(_token(name))
        return tv.ChannelWrite("log", name)

    return compile_graph(chain("a", "b", node=node_type(write_and_token)))


def _token(name):
    event = tv.GraphEvent()
    event.type = T.LLM_TOKEN
    event.node_name = name
    event.data = {"text": name + "!"}
    return event


@pytest.mark.parametrize(
    "mode, expected",
    [
        (
            tv.StreamMode.EVENTS,
            [(T.NODE_START, "a", {"step": 0}), (T.NODE_END, "a", {"step": 0}),
             (T.NODE_START, "b", {"step": 1}), (T.NODE_END, "b", {"step": 1})],
        ),
        (tv.StreamMode.TOKENS, [(T.LLM_TOKEN, "a", {"text": "a!"}), (T.LLM_TOKEN, "b", {"text": "b!"})]),
        (
            tv.StreamMode.UPDATES,
            [(T.CHANNEL_WRITE, "a", {"step": 0, "writes": [{"channel": "log", "value": "a", "mode": 0}]}),
             (T.CHANNEL_WRITE, "b", {"step": 1, "writes": [{"channel": "log", "value": "b", "mode": 0}]})],
        ),
        (
            tv.StreamMode.VALUES,
            [(T.CHANNEL_WRITE, "", {"step": 0, "values": {"log": ["a"]}}),
             (T.CHANNEL_WRITE, "", {"step": 1, "values": {"log": ["a", "b"]}})],
        ),
        (
            tv.StreamMode.DEBUG,
            [(T.CHANNEL_WRITE, "", {"step": 0, "debug": {"tasks": ["a"], "next": ["b"], "global_version": 1}}),
             (T.CHANNEL_WRITE, "", {"step": 1, "debug": {"tasks": ["b"], "next": [], "global_version": 2}})],
        ),
    ],
)
def test_each_mode_admits_exactly_its_events(two_steps, mode, expected):
    result, events = stream(two_steps, mode)
    assert events == expected
    assert result.output["log"] == ["a", "b"]


def test_all_modes_interleave_in_step_order(two_steps):
    _, events = stream(two_steps, tv.StreamMode.ALL)
    kinds = [(t, n) for t, n, _ in events]
    assert kinds == [
        (T.NODE_START, "a"), (T.LLM_TOKEN, "a"), (T.NODE_END, "a"), (T.CHANNEL_WRITE, "a"),
        (T.CHANNEL_WRITE, ""), (T.CHANNEL_WRITE, ""),
        (T.NODE_START, "b"), (T.LLM_TOKEN, "b"), (T.NODE_END, "b"), (T.CHANNEL_WRITE, "b"),
        (T.CHANNEL_WRITE, ""), (T.CHANNEL_WRITE, ""),
    ]


def test_interrupt_and_error_events():
    def pause(name, input):
        raise tv.NodeInterrupt("why", {"v": 1})

    _, events = stream(compile_graph(chain("p", node=node_type(pause))), tv.StreamMode.EVENTS)
    assert events[-1] == (T.INTERRUPT, "p", {"reason": "why", "value": {"v": 1}})

    def fail(name, input):
        raise ValueError("bad")

    events = []
    with pytest.raises(ValueError):
        compile_graph(chain("f", node=node_type(fail))).run_stream(tv.RunConfig(thread_id="t"), events.append)
    assert (events[-1].type, events[-1].data) == (T.ERROR, {"message": "ValueError: bad", "attempts": 1})


def test_stream_cb_reads_are_distinct_callables_and_refuse_non_events():
    seen = {}

    def look(name, input):
        seen["distinct"] = input.stream_cb is not input.stream_cb
        with pytest.raises(TypeError):
            input.stream_cb(None)

    compile_graph(chain("l", node=node_type(look))).run_stream(tv.RunConfig(thread_id="t"), lambda e: None)
    assert seen == {"distinct": True}


@pytest.mark.parametrize("error", [RuntimeError("callback broke"), LookupError("no such key")])
def test_raising_callback_is_printed_and_the_run_goes_on(two_steps, capfd, error):
    def callback(event):
        raise error

    result = two_steps.run_stream(tv.RunConfig(thread_id="t", stream_mode=tv.StreamMode.EVENTS), callback)
    assert result.output["log"] == ["a", "b"]
    err = capfd.readouterr().err
    assert err.count("Traceback (most recent call last)") == 4
    assert type(error).__name__ in err


def test_non_callable_callback_is_refused_before_running(two_steps):
    with pytest.raises(TypeError):
        two_steps.run_stream(tv.RunConfig(thread_id="t"), 42)
