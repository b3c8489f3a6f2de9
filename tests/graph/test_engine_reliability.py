"""Retry policies, the node result cache and the worker pool."""

import threading
import time

import pytest

import tovaline as tv
from engine_helpers import compile_graph, node_type


def policy(retries):
    p = tv.RetryPolicy()
    p.max_retries = retries
    p.initial_delay_ms = 0
    return p


class Flaky:
    """A node type that fails `failures` times with ValueError, then writes "ok"."""

    def __init__(self, failures):
        self.failures, self.calls = failures, 0
        self.type = node_type(self.run)

    def run(self, name, input):
        self.calls += 1
        if self.calls <= self.failures:
            raise ValueError(f"failure {self.calls}")
        return [tv.ChannelWrite("out", "ok")]


def flaky_graph(node, node_policy=None, graph_policy=None):
    definition = {
        "channels": {"out": {}},
        "nodes": {"f": {"type": node.type}},
        "edges": [{"from": "__start__", "to": "f"}, {"from": "f", "to": "__end__"}],
    }
    if node_policy is not None:
        definition["nodes"]["f"]["retry_policy"] = {"max_retries": node_policy, "initial_delay_ms": 0}
    if graph_policy is not None:
        definition["retry_policy"] = {"max_retries": graph_policy, "initial_delay_ms": 0}
    return compile_graph(definition)


# (retries from: definition's node, definition's graph, engine default, engine per-node), failures, outcome
@pytest.mark.parametrize("definition_node, definition_graph, engine_default, engine_node, failures, succeeds", [
    (None, 2, None, None, 2, True),
    (None, 2, None, None, 3, False),
    (3, 0, None, None, 3, True),
    (3, 0, 1, None, 3, False),    # the engine default outranks the definition
    (0, 0, 1, 3, 3, True),        # a per-node policy outranks the engine default
    (5, 5, 5, 0, 1, False),
])
def test_retry_policy_precedence(definition_node, definition_graph, engine_default, engine_node, failures, succeeds):
    node = Flaky(failures)
    engine = flaky_graph(node, definition_node, definition_graph)
    if engine_default is not None:
        engine.set_retry_policy(policy(engine_default))
    if engine_node is not None:
        engine.set_node_retry_policy("f", policy(engine_node))
    retries = next(r for r in (engine_node, engine_default, definition_node, definition_graph) if r is not None)
    if succeeds:
        assert engine.run(tv.RunConfig()).output["out"] == "ok"
        assert node.calls == failures + 1
    else:
        with pytest.raises(ValueError, match=f"failure {retries + 1}") as raised:
            engine.run(tv.RunConfig())
        assert raised.value.node_name == "f"
        assert raised.value.attempts == retries + 1 == node.calls


def test_interrupts_and_cancellation_are_never_retried():
    calls = []
    token = tv.CancelToken()

    def pause(name, input):
        calls.append(name)
        raise tv.NodeInterrupt("wait", None)

    def cancel_then_fail(name, input):
        calls.append(name)
        token.cancel()
        raise ValueError("while cancelling")

    for fn in (pause, cancel_then_fail):
        calls.clear()
        engine = compile_graph({"nodes": {"n": {"type": node_type(fn)}}, "edges": [{"from": "__start__", "to": "n"}]})
        engine.set_retry_policy(policy(5))
        config = tv.RunConfig()
        config.cancel_token = token
        if fn is pause:
            assert engine.run(config).interrupted
        else:
            with pytest.raises(Exception):
                engine.run(config)
        assert calls == ["n"]


def test_unknown_nodes_are_refused_by_the_node_settings():
    engine = flaky_graph(Flaky(0))
    with pytest.raises(ValueError, match="set_node_retry_policy: 'nope' is not a node of the graph"):
        engine.set_node_retry_policy("nope", policy(1))
    with pytest.raises(ValueError, match="set_node_cache_enabled: 'nope' is not a node of the graph"):
        engine.set_node_cache_enabled("nope", True)
    with pytest.raises(TypeError):
        engine.set_node_cache_enabled("f", True, 1)
    with pytest.raises(TypeError):
        engine.set_worker_count(-1)
    with pytest.raises(TypeError):
        engine.set_node_cache_max_entries(-1)


# ---- node cache ------------------------------------------------------------------

class Square:
    """Sent one task per item of "items"; each squares its item (counting real calls)."""

    def __init__(self):
        self.calls = []
        self.type = node_type(self.run)

    def run(self, name, input):
        x = input.state.get("x")
        self.calls.append(x)
        return [tv.ChannelWrite("out", [x * x])]


def fan_out_engine(worker):
    def fan(name, input):
        return [tv.Send("square", {"x": x}) for x in input.state.get("items")]

    return compile_graph({
        "channels": {"items": {}, "out": {"reducer": "append", "default": []}},
        "nodes": {"fan": {"type": node_type(fan)}, "square": {"type": worker.type}},
        "edges": [{"from": "__start__", "to": "fan"}],
    })


def stats(engine):
    return {k: v for k, v in engine.node_cache_stats().items() if k != "max_entries"}


def test_cache_stats_of_a_fresh_engine():
    s = fan_out_engine(Square()).node_cache_stats()
    assert list(s) == ["size", "hits", "misses", "evictions", "max_entries"]
    assert s == {"size": 0, "hits": 0, "misses": 0, "evictions": 0, "max_entries": 0}


def test_execution_scope_replays_within_a_run_only():
    square = Square()
    engine = fan_out_engine(square)
    engine.set_node_cache_enabled("square", True)
    config = tv.RunConfig(input={"items": [3, 3, 4]})
    assert engine.run(config).output["out"] == [9, 9, 16]
    assert square.calls == [3, 4]
    assert stats(engine) == {"size": 0, "hits": 1, "misses": 2, "evictions": 0}  # dropped when the run ended
    engine.run(config)
    assert square.calls == [3, 4, 3, 4]


def test_reusable_scope_bound_eviction_clear_and_disable():
    square = Square()
    engine = fan_out_engine(square)
    engine.set_node_cache_enabled("square", True, tv.CacheScope.Reusable)
    config = tv.RunConfig(input={"items": [3, 3, 4]})
    engine.run(config)
    assert engine.run(config).output["out"] == [9, 9, 16]
    assert square.calls == [3, 4]
    assert stats(engine) == {"size": 2, "hits": 4, "misses": 2, "evictions": 0}

    engine.set_node_cache_max_entries(1)  # lowering the bound evicts at once
    assert stats(engine) == {"size": 1, "hits": 4, "misses": 2, "evictions": 1}
    engine.run(tv.RunConfig(input={"items": [5, 6]}))
    assert stats(engine)["evictions"] == 3 and stats(engine)["size"] == 1
    engine.set_node_cache_max_entries(0)

    engine.clear_node_cache()  # entries go, the node stays opted in
    assert stats(engine)["size"] == 0
    engine.run(config)
    assert square.calls == [3, 4, 5, 6, 3, 4]

    engine.set_node_cache_enabled("square", False)
    engine.run(config)
    assert square.calls[-3:] == [3, 3, 4]


def test_a_different_input_state_is_a_miss_and_streaming_bypasses_the_cache():
    square = Square()
    engine = fan_out_engine(square)
    engine.set_node_cache_enabled("square", True, tv.CacheScope.Reusable)
    engine.run(tv.RunConfig(input={"items": [3]}))
    engine.run(tv.RunConfig(input={"items": [3, 3]}))  # "items" differs: the input state is not the same
    assert square.calls == [3, 3]
    before = engine.node_cache_stats()
    engine.run_stream(tv.RunConfig(input={"items": [3]}), lambda event: None)
    assert square.calls == [3, 3, 3]
    assert engine.node_cache_stats() == before


# ---- worker pool -------------------------------------------------------------

def sleepy_engine(spans, started=None, release=None):
    def sleep(name, input):
        start = time.monotonic()
        if release is not None:
            started.set()
            release.wait(30)
        time.sleep(0.2)
        spans.append((start, time.monotonic()))
        return [tv.ChannelWrite("done", [input.state.get("x")])]

    def fan(name, input):
        return [tv.Send("sleep", {"x": x}) for x in range(4)]

    return compile_graph({
        "channels": {"done": {"reducer": "append", "default": []}},
        "nodes": {"fan": {"type": node_type(fan)}, "sleep": {"type": node_type(sleep)}},
        "edges": [{"from": "__start__", "to": "fan"}],
    })


@pytest.mark.parametrize("workers, overlap", [(4, True), (1, False), (0, False)])
def test_fan_out_overlaps_only_with_workers(workers, overlap):
    spans = []
    engine = sleepy_engine(spans)
    engine.set_worker_count(workers)
    result = engine.run(tv.RunConfig())
    assert result.output["done"] == [0, 1, 2, 3]  # writes still apply in task order
    starts, ends = sorted(s for s, _ in spans), sorted(e for _, e in spans)
    if overlap:
        assert max(starts) < min(ends)  # all four were running at one moment
    else:
        spans.sort()
        assert all(a_end <= b_start for (_, a_end), (b_start, _) in zip(spans, spans[1:]))


def test_resizing_while_a_run_is_in_flight_fails_and_the_run_is_unaffected():
    spans, started, release = [], threading.Event(), threading.Event()
    engine = sleepy_engine(spans, started, release)
    engine.set_worker_count(2)
    results = []
    runner = threading.Thread(target=lambda: results.append(engine.run(tv.RunConfig())))
    runner.start()
    try:
        assert started.wait(30)
        for size in (4, 1, 2):
            with pytest.raises(RuntimeError, match=r"set_worker_count: 1 run\(s\) in flight"):
                engine.set_worker_count(size)
    finally:
        release.set()
        runner.join(60)
    assert results[0].output["done"] == [0, 1, 2, 3]
    engine.set_worker_count(4)  # allowed again once the run has returned
    engine.set_worker_count_auto()
    assert engine.run(tv.RunConfig()).output["done"] == [0, 1, 2, 3]


def always_failing(calls):
    def fail(name, input):
        calls.append(name)
        raise ValueError("still broken")

    return compile_graph({"nodes": {"f": {"type": node_type(fail)}}, "edges": [{"from": "__start__", "to": "f"}]})


@pytest.mark.parametrize("stop, message", [
    ("cancel", r"^run cancelled \(thread 't', step 0\)$"),
    ("deadline", r"^run deadline passed \(thread 't', step 0\)$"),
    ("budget", r"^run cancelled by its budget token \(thread 't', step 0\)$"),
])
def test_a_retry_wait_cut_short_starts_no_further_attempt_and_reports_the_stop(stop, message):
    calls = []
    engine = always_failing(calls)
    waiting = policy(5)
    waiting.initial_delay_ms = 60_000
    engine.set_retry_policy(waiting)
    config, metadata = tv.RunConfig(thread_id="t"), tv.RunMetadata()
    if stop == "deadline":
        metadata.set_timeout_ms(200)
    else:
        token = tv.CancelToken()
        if stop == "cancel":
            config.cancel_token = token
        else:
            metadata.budget_cancel_token = token
        threading.Timer(0.2, token.cancel).start()
    with pytest.raises(RuntimeError, match=message):
        engine.run(config, metadata)
    assert calls == ["f"]


class Stop(BaseException):
    pass


@pytest.mark.parametrize("raised", [KeyboardInterrupt, SystemExit, GeneratorExit, Stop])
def test_exceptions_outside_exception_fail_the_run_at_once_as_themselves(raised):
    calls = []

    def stop(name, input):
        calls.append(name)
        raise raised("stop now")

    engine = compile_graph({"nodes": {"n": {"type": node_type(stop)}}, "edges": [{"from": "__start__", "to": "n"}]})
    engine.set_retry_policy(policy(3))
    with pytest.raises(raised, match="stop now") as caught:
        engine.run(tv.RunConfig())
    assert type(caught.value) is raised
    assert calls == ["n"]
    assert caught.value.node_name == "n" and caught.value.attempts == 1


def test_an_exception_outside_exception_in_a_subgraph_is_not_retried_by_the_parent():
    calls = []

    def stop(name, input):
        calls.append(name)
        raise KeyboardInterrupt

    inner = {"nodes": {"n": {"type": node_type(stop)}}, "edges": [{"from": "__start__", "to": "n"}]}
    engine = compile_graph({"nodes": {"sub": {"type": "subgraph", "config": {"graph": inner}}},
                            "edges": [{"from": "__start__", "to": "sub"}]})
    engine.set_retry_policy(policy(3))
    with pytest.raises(KeyboardInterrupt):
        engine.run(tv.RunConfig())
    assert calls == ["n"]
