"""Agent runs: the model asks for tools, tools run, the model answers; usage and budgets."""

import json
import locale
import re

import pytest

import tovaline as tv
from agent_helpers import AGENT, RecordingTool, ScriptedProvider, agent, ask, reply, unique


def weather_turns():
    return [
        reply(calls=[("c1", "weather", '{"city": "Oslo"}')], usage=(10, 5, 15)),
        reply("It is 12 degrees in Oslo.", usage=(30, 7, 37)),
    ]


def test_the_model_asks_a_tool_and_answers_with_its_result():
    provider = ScriptedProvider(*weather_turns())
    weather = RecordingTool("weather", lambda args: f"12C in {args['city']}")
    result = agent(provider, [weather]).run(ask("weather in Oslo?"))

    assert weather.calls == [{"city": "Oslo"}]
    messages = result.output["messages"]
    assert [m["role"] for m in messages] == ["user", "assistant", "tool", "assistant"]
    assert messages[1]["tool_calls"] == [{"id": "c1", "name": "weather", "arguments": '{"city": "Oslo"}'}]
    assert messages[2] == {"role": "tool", "content": "12C in Oslo", "tool_call_id": "c1", "tool_name": "weather"}
    assert messages[3] == {"role": "assistant", "content": "It is 12 degrees in Oslo."}
    assert result.execution_trace == ["agent", "tools", "agent"]

    first, second = provider.requests
    assert first["tools"] == ["weather"]
    assert first["messages"][0] == ("system", "be brief", "")
    assert second["messages"][-1] == ("tool", "12C in Oslo", "c1")
    usage = result.usage
    assert (usage.prompt_tokens, usage.completion_tokens, usage.total_tokens) == (40, 12, 52)



@pytest.mark.parametrize("stream", [False, True])
def test_a_provider_that_returns_none_fails_the_run_naming_its_reply(provider_returning_none, stream):
    graph, config = agent(provider_returning_none, []), ask("hi")
    config.stream_mode = tv.StreamMode.TOKENS
    with pytest.raises(TypeError, match=r"^provider returned None, not a ChatCompletion$"):
        graph.run_stream(config, lambda event: None) if stream else graph.run(config)

@pytest.mark.parametrize("stream", [False, True])
def test_a_provider_that_returns_text_fails_the_run_naming_the_provider(native, stream):
    class ReturnsText(native.Provider):
        def get_name(self):
            return "texter"

        def complete(self, params):
            return "Hello"

        def complete_stream(self, params, on_chunk):
            return "Hello"

    graph, config = agent(ReturnsText(), []), ask("hi")
    config.stream_mode = tv.StreamMode.TOKENS
    with pytest.raises(RuntimeError, match=r"^Unable to cast Python instance of type <class 'str'> to C\+\+ type") as raised:
        graph.run_stream(config, lambda event: None) if stream else graph.run(config)
    method = "complete_stream" if stream else "complete"
    assert type(raised.value.__cause__) is TypeError
    assert str(raised.value.__cause__).startswith(f"provider 'texter' {method}() returned a str, not a ChatCompletion: ")


@pytest.mark.parametrize("message, kind", [([1], "an array"), (5, "a number"), ("hi", "a string"), (True, "a boolean")])
def test_a_message_that_is_not_an_object_fails_the_model_node_naming_its_kind(message, kind):
    provider = ScriptedProvider(reply("never"))
    with pytest.raises(RuntimeError, match=re.escape(f"messages[0] is {kind}, not a message object")):
        agent(provider, []).run(tv.RunConfig(thread_id="t", input={"messages": [message]}))
    assert provider.requests == []


def test_a_caller_accumulator_totals_two_runs():
    provider = ScriptedProvider(*weather_turns(), *weather_turns())
    engine = agent(provider, [RecordingTool("weather")])
    total = tv.UsageAccumulator()
    for thread in ("a", "b"):
        config = ask("weather?", thread)
        config.usage = total
        assert engine.run(config).usage.total_tokens == 52
    assert total.snapshot().total_tokens == 104
    assert total.snapshot().prompt_tokens == 80


def test_tokens_stream_as_llm_token_events(native):
    ctx = tv.NodeContext(provider=native._CallbackThreadProvider())
    engine = tv.GraphEngine.compile(
        {
            "channels": {"messages": {"reducer": "append", "default": []}},
            "nodes": {"agent": {"type": "llm_call"}},
            "edges": [{"from": "__start__", "to": "agent"}, {"from": "agent", "to": "__end__"}],
        },
        ctx,
    )
    events = []
    config = ask("hi")
    config.stream_mode = tv.StreamMode.TOKENS
    result = engine.run_stream(config, events.append)
    assert [(e.type, e.node_name, e.data) for e in events] == [
        (tv.GraphEvent.Type.LLM_TOKEN, "agent", {"token": piece}) for piece in ("one", "-", "two")
    ]
    assert result.output["messages"][-1]["content"] == "one-two"


@pytest.mark.parametrize(
    "arguments, expected",
    [
        ("[1, 2]", "error: the arguments of tool 'weather' are not a JSON object"),
        ("not json", "error: the arguments of tool 'weather' are not a JSON object"),
        ('"Oslo"', "error: the arguments of tool 'weather' are not a JSON object"),
    ],
)
def test_arguments_that_are_not_an_object_become_a_tool_error(arguments, expected):
    provider = ScriptedProvider(reply(calls=[("c1", "weather", arguments)]), reply("sorry"))
    weather = RecordingTool("weather")
    result = agent(provider, [weather]).run(ask("weather?"))
    assert weather.calls == []
    assert result.output["messages"][2]["content"] == expected
    assert provider.requests[1]["messages"][-1] == ("tool", expected, "c1")


def test_a_call_of_an_unknown_tool_is_answered_with_an_error_and_empty_arguments_are_an_empty_object():
    provider = ScriptedProvider(reply(calls=[("c1", "nope", "{}"), ("c2", "weather", "")]), reply("ok"))
    weather = RecordingTool("weather")
    result = agent(provider, [weather]).run(ask("?"))
    assert [m["content"] for m in result.output["messages"][2:4]] == ["error: there is no tool named 'nope'", "ok"]
    assert weather.calls == [{}]


def test_a_failing_tool_fails_the_node_with_its_own_exception_after_its_siblings_ran():
    def broken(args):
        raise LookupError("station offline")

    provider = ScriptedProvider(reply(calls=[("c1", "weather", "{}"), ("c2", "clock", "{}")]))
    clock = RecordingTool("clock")
    with pytest.raises(LookupError, match="station offline") as raised:
        agent(provider, [RecordingTool("weather", broken), clock]).run(ask("?"))
    assert raised.value.node_name == "tools"
    assert clock.calls == [{}]


def test_an_engine_tool_runs_beside_python_tools(internals):
    provider = ScriptedProvider(reply(calls=[("c1", "count", '{"n": 1}')]), reply("done"))
    result = agent(provider, [internals.make_counting_tool()]).run(ask("count"))
    assert result.output["messages"][2]["content"] == 'ran with {"n":1}'


def test_the_budget_refuses_the_second_model_call():
    provider = ScriptedProvider(*weather_turns())
    weather = RecordingTool("weather")
    config = ask("weather?")
    config.model_token_budget = 15
    with pytest.raises(RuntimeError, match="model token budget exhausted: the run has used 15 of its 15 tokens"):
        agent(provider, [weather]).run(config)
    assert len(provider.requests) == 1
    assert weather.calls == [{"city": "Oslo"}]


def test_an_exhausted_budget_cancels_the_budget_token():
    provider = ScriptedProvider(*weather_turns())
    config = ask("weather?")
    config.model_token_budget = 10
    token = tv.CancelToken()
    # The node's budget error, with its counts, not the token's generic cancellation.
    with pytest.raises(RuntimeError, match="model token budget exhausted: the run has used 15 of its 10 tokens") as raised:
        agent(provider, [RecordingTool("weather")]).run(config, tv.RunMetadata(budget_cancel_token=token))
    assert raised.value.node_name == "agent"
    assert token.is_cancelled()


def test_a_subgraphs_model_usage_counts_in_the_parents_total():
    inner = {
        "channels": {"messages": {"reducer": "append", "default": []}},
        "nodes": {"agent": {"type": "llm_call"}},
        "edges": [{"from": "__start__", "to": "agent"}, {"from": "agent", "to": "__end__"}],
    }
    parent = {
        "channels": {"messages": {"reducer": "append", "default": []}},
        "nodes": {"first": {"type": "llm_call"}, "nested": {"type": "subgraph", "config": {"graph": inner}}},
        "edges": [{"from": "__start__", "to": "first"}, {"from": "first", "to": "nested"}, {"from": "nested", "to": "__end__"}],
    }
    provider = ScriptedProvider(reply("one", usage=(1, 2, 3)), reply("two", usage=(10, 20, 30)))
    total = tv.UsageAccumulator()
    config = ask("hi")
    config.usage = total
    result = agent(provider, [], definition=parent).run(config)
    assert result.usage.total_tokens == 33
    assert total.snapshot().total_tokens == 33
    assert [m["content"] for m in result.output["messages"]] == ["hi", "one", "two"]


def classifier_graph(labels):
    route = unique("answer")
    return {
        "channels": {"messages": {"reducer": "append", "default": []}, "route": {}},
        "nodes": {
            "classify": {"type": "intent_classifier", "config": {"labels": labels}},
            "billing": {"type": "llm_call"},
            "support": {"type": "llm_call"},
        },
        "edges": [
            {"from": "__start__", "to": "classify"},
            {"from": "classify", "condition": "route_channel", "routes": {"billing": "billing", "support": "support"}},
            {"from": "billing", "to": "__end__"},
            {"from": "support", "to": "__end__"},
        ],
        "name": route,
    }


@pytest.mark.parametrize("answer, route", [("billing", "billing"), (" Support.", "support"), ("It is about billing", "billing")])
def test_the_intent_classifier_routes_by_the_label_the_model_picks(answer, route):
    provider = ScriptedProvider(reply(answer, usage=(2, 1, 3)), reply("handled", usage=(1, 1, 2)))
    result = agent(provider, [], definition=classifier_graph(["billing", "support"])).run(ask("my invoice"))
    assert result.execution_trace == ["classify", route]
    assert result.output["route"] == route
    assert result.usage.total_tokens == 5
    prompt = provider.requests[0]["messages"][0][1]
    assert "billing, support" in prompt and prompt.startswith("be brief")


def test_the_intent_classifier_ignores_case_under_any_process_locale(process_locale):
    # In Turkish, the C library's lower case of "I" is not "i".
    process_locale(locale.LC_CTYPE, "tr_TR")
    provider = ScriptedProvider(reply("BILLING"), reply("handled"))
    result = agent(provider, [], definition=classifier_graph(["billing", "support"])).run(ask("my invoice"))
    assert result.output["route"] == "billing"


@pytest.mark.parametrize("answer", ["refunds", "billing or support", ""])
def test_an_answer_naming_no_single_label_fails_the_classifier(answer):
    provider = ScriptedProvider(reply(answer))
    with pytest.raises(RuntimeError, match="names none of its labels"):
        agent(provider, [], definition=classifier_graph(["billing", "support"])).run(ask("?"))


@pytest.mark.parametrize(
    "node, config, message",
    [
        ("llm_call", {"modle": "x"}, "unknown config member 'modle'"),
        ("llm_call", {"temperature": "hot"}, "temperature must be a number"),
        ("llm_call", [], "config must be an object"),
        ("intent_classifier", {}, 'config needs "labels"'),
        ("intent_classifier", {"labels": ["a", "a"]}, "labels must be a non-empty list"),
        ("tool_dispatch", {"tools": []}, "unknown config member 'tools'"),
    ],
)
def test_bad_node_configs_fail_compile_naming_the_node(node, config, message):
    definition = {
        "channels": {"messages": {"reducer": "append", "default": []}},
        "nodes": {"n": {"type": node, "config": config}},
        "edges": [{"from": "__start__", "to": "n"}, {"from": "n", "to": "__end__"}],
    }
    with pytest.raises(RuntimeError, match=f"{node} node 'n': {message}"):
        agent(ScriptedProvider(), [], definition=definition)


def test_model_nodes_need_a_provider():
    with pytest.raises(RuntimeError, match="llm_call node 'agent': the node context has no provider"):
        tv.GraphEngine.compile(AGENT, tv.NodeContext())


def test_the_schema_names_the_built_in_node_types():
    schema = json.dumps(tv.export_schema())
    for node_type in ("llm_call", "tool_dispatch", "intent_classifier", "subgraph"):
        assert node_type in schema
