"""A run's one stop signal: its deadline and its budget token reach a call in
flight (a model request, a node's own wait, a nested run) as its caller's
cancel token does, and the run ends with today's texts."""

import threading
import time

import pytest
from http_server import Reply
from http_wire import KEY

import tovaline as tv

SLOW_ANSWER_S = 4.0  # how long the model server keeps the request
ENDS_BEFORE_S = 2.5  # a run that heard its stop is back long before the answer

MESSAGES = {"messages": {"reducer": "append", "default": []}}
LLM_GRAPH = {
    "channels": MESSAGES,
    "nodes": {"agent": {"type": "llm_call"}},
    "edges": [{"from": "__start__", "to": "agent"}, {"from": "agent", "to": "__end__"}],
}


class TokenWatcher:
    """A Python node that waits as a long call would, watching its run's token."""

    def __init__(self, name):
        self.name = name

    def run(self, input):
        token = input.ctx.cancel_token
        until = time.monotonic() + SLOW_ANSWER_S
        while time.monotonic() < until and not (token is not None and token.is_cancelled()):
            time.sleep(0.005)
        return []

    def get_name(self):
        return self.name


tv.NodeFactory.register_type("stop_signal_watcher", lambda name, config, ctx: TokenWatcher(name))
WATCHER_GRAPH = {
    "channels": MESSAGES,
    "nodes": {"watch": {"type": "stop_signal_watcher"}},
    "edges": [{"from": "__start__", "to": "watch"}, {"from": "watch", "to": "__end__"}],
}
NESTED_GRAPH = {
    "channels": MESSAGES,
    "nodes": {"nested": {"type": "subgraph", "config": {"graph": WATCHER_GRAPH}}},
    "edges": [{"from": "__start__", "to": "nested"}, {"from": "nested", "to": "__end__"}],
}


@pytest.fixture
def slow_model(model_server):
    """An OpenAI-compatible server that holds every request for SLOW_ANSWER_S."""
    answer = threading.Event()
    timer = threading.Timer(SLOW_ANSWER_S, answer.set)
    timer.start()
    model_server.script(Reply(stall=answer))
    yield tv.SchemaProvider("openai", api_key=KEY, base_url_override=model_server.url, allow_insecure_loopback=True,
                            default_model="m")
    timer.cancel()
    answer.set()


def budget_spent_after(seconds):
    token = tv.CancelToken()
    threading.Timer(seconds, token.cancel).start()
    return tv.RunMetadata(budget_cancel_token=token)


def stopped_run(definition, provider, metadata):
    engine = tv.GraphEngine.compile(definition, tv.NodeContext(provider=provider, model="m"))
    config = tv.RunConfig(thread_id="t", input={"messages": [{"role": "user", "content": "hi"}]})
    config.cancel_token = tv.CancelToken()  # the caller's, never cancelled: not what stops the run
    started = time.monotonic()
    with pytest.raises(RuntimeError) as raised:
        engine.run(config, metadata)
    return str(raised.value), time.monotonic() - started


@pytest.mark.parametrize(
    "definition, stop, expected",
    [
        (LLM_GRAPH, lambda: tv.RunMetadata(timeout_ms=300), "run deadline passed (thread 't', step 0)"),
        (LLM_GRAPH, lambda: budget_spent_after(0.3), "run cancelled by its budget token (thread 't', step 0)"),
        (WATCHER_GRAPH, lambda: tv.RunMetadata(timeout_ms=300), "run deadline passed (thread 't', step 0)"),
        (NESTED_GRAPH, lambda: tv.RunMetadata(timeout_ms=300), "run deadline passed (thread 't', step 0)"),
        (NESTED_GRAPH, lambda: budget_spent_after(0.3), "run cancelled by its budget token (thread 't', step 0)"),
    ],
    ids=["model-call-deadline", "model-call-budget", "node-wait-deadline", "nested-run-deadline", "nested-run-budget"],
)
def test_a_call_in_flight_hears_the_runs_deadline_and_budget(slow_model, definition, stop, expected):
    text, elapsed = stopped_run(definition, slow_model, stop())
    assert text == expected
    assert elapsed < ENDS_BEFORE_S, f"the run waited for the call ({elapsed:.2f} s)"
