"""KeyboardInterrupt and SystemExit raised by a run's tools and providers: never
retried, never turned into a tool's error text; they reach the caller as themselves."""

import pytest

import tovaline as tv
from agent_helpers import agent, ask


class RaisingProvider(tv.Provider):
    """A model that raises `error` on every call, or asks for the `stop` tool when `error` is None."""

    def __init__(self, error):
        super().__init__()
        self.error = error
        self.calls = 0

    def get_name(self):
        return "raising"

    def complete(self, params):
        self.calls += 1
        if self.error is not None:
            raise self.error
        completion = tv.ChatCompletion()
        completion.message.role = "assistant"
        if params.messages[-1].role == "tool":
            completion.message.content = "done"
            return completion
        call = tv.ToolCall()
        call.id, call.name, call.arguments = "c1", "stop", "{}"
        completion.message.tool_calls.append(call)
        return completion


class RaisingTool:
    def __init__(self, error):
        self.error = error
        self.calls = 0

    def get_definition(self):
        return tv.ChatTool("stop", "stops", {"type": "object"})

    def get_name(self):
        return "stop"

    def execute(self, args):
        self.calls += 1
        raise self.error


@pytest.mark.parametrize("raised", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("source", ["provider", "tool"])
def test_an_interrupt_from_a_tool_or_provider_is_not_retried_and_reaches_the_caller(source, raised):
    thrown = raised("stop now")
    provider = RaisingProvider(thrown if source == "provider" else None)
    tool = RaisingTool(thrown)
    engine = agent(provider, [tool])
    retry = tv.RetryPolicy()
    retry.max_retries = 3
    retry.initial_delay_ms = 0
    engine.set_retry_policy(retry)
    with pytest.raises(raised) as caught:
        engine.run(ask("go"))
    assert caught.value is thrown
    assert (provider.calls, tool.calls) == ((1, 0) if source == "provider" else (1, 1))

