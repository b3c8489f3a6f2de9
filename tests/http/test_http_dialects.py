"""Every built-in dialect against a local service speaking its real wire format:
what goes out (method, path, auth, body) and what comes back (content, tool
calls, stop reason, usage), whole and streamed."""

import pytest
from http_server import Reply
from http_wire import ARGS, DIALECTS, IMAGE, KEY, TEXT, TEXT_PIECES, WEATHER_PARAMS

from tovaline_engine import _tovaline as tv

USAGE = (12, 5, 17)


def provider_for(dialect, server):
    return tv.SchemaProvider(dialect.schema, api_key=KEY, base_url_override=server.url, allow_insecure_loopback=True,
                             default_model="unused-default")


def params(with_tool_turn):
    messages = [tv.ChatMessage("system", "Be brief."), tv.ChatMessage("user", "Weather in Paris?", image_urls=[IMAGE])]
    if with_tool_turn:
        call = tv.ToolCall("call_1", "get_weather", ARGS)
        messages += [tv.ChatMessage("assistant", "", [call]),
                     tv.ChatMessage("tool", '{"temp":21}', tool_call_id="call_1", tool_name="get_weather")]
    tools = [tv.ChatTool("get_weather", "Current weather", WEATHER_PARAMS)]
    return tv.CompletionParams(model="m-1", messages=messages, tools=tools, temperature=0.5, max_tokens=64)


def usage_of(completion):
    u = completion.usage
    return (u.prompt_tokens, u.completion_tokens, u.total_tokens)


def calls_of(completion):
    return [(c.id, c.name, c.arguments) for c in completion.message.tool_calls]


def check_request(dialect, request, with_tool_turn, stream):
    assert request.method == "POST"
    assert request.path == dialect.path(stream)
    name, value = dialect.auth
    assert request.headers[name] == value
    assert KEY not in request.path
    assert request.json == dialect.request(with_tool_turn, stream)


@pytest.mark.parametrize("dialect", DIALECTS, ids=lambda d: d.schema)
class TestDialect:
    def test_complete(self, model_server, dialect):
        model_server.script(Reply(body=dialect.text_reply()))
        result = provider_for(dialect, model_server).complete(params(False))
        check_request(dialect, model_server.requests[0], False, False)
        assert (result.message.role, result.message.content) == ("assistant", TEXT)
        assert calls_of(result) == []
        assert result.stop_reason == "stop"
        assert usage_of(result) == USAGE

    def test_complete_stream(self, model_server, dialect):
        model_server.script(Reply(stream=dialect.text_stream()))
        chunks = []
        result = provider_for(dialect, model_server).complete_stream(params(False), chunks.append)
        check_request(dialect, model_server.requests[0], False, True)
        assert chunks == TEXT_PIECES
        assert result.message.content == "".join(chunks)
        assert result.stop_reason == "stop"
        assert usage_of(result) == USAGE

    def test_tool_call_round_trip(self, model_server, dialect):
        provider = provider_for(dialect, model_server)
        model_server.script(Reply(body=dialect.tool_reply()), Reply(body=dialect.text_reply()))
        asked = provider.complete(params(False))
        assert calls_of(asked) == [("call_1", "get_weather", ARGS)]
        assert asked.stop_reason == "tool_calls"
        assert usage_of(asked) == USAGE

        # The call and its result go back in the history; the service answers.
        answered = provider.complete(params(True))
        check_request(dialect, model_server.requests[1], True, False)
        assert answered.message.content == TEXT

    def test_streamed_tool_calls(self, model_server, dialect):
        model_server.script(Reply(stream=dialect.tool_stream()))
        chunks = []
        result = provider_for(dialect, model_server).complete_stream(params(True), chunks.append)
        check_request(dialect, model_server.requests[0], True, True)
        assert chunks == []
        assert calls_of(result) == dialect.streamed_calls
        assert result.stop_reason == "tool_calls"
        assert usage_of(result) == USAGE


def test_openai_provider_speaks_chat_completions_under_its_base_url(model_server):
    dialect = DIALECTS[0]
    model_server.script(Reply(body=dialect.text_reply()), Reply(stream=dialect.text_stream()))
    provider = tv.OpenAIProvider(api_key=KEY, base_url=model_server.url + "/v1", allow_insecure_loopback=True)
    assert isinstance(provider, tv.Provider)
    assert provider.get_name() == "openai"
    result = provider.complete([{"role": "user", "content": "hi"}])
    first = model_server.requests[0]
    assert first.path == "/v1/chat/completions"
    assert first.headers["authorization"] == "Bearer " + KEY
    # The default model, the default temperature as the decimal 0.7, no token limit.
    assert first.json == {"model": "gpt-4o-mini", "messages": [{"role": "user", "content": "hi"}], "temperature": 0.7}
    assert result.message.content == TEXT

    chunks = []
    streamed = provider.complete_stream(tv.CompletionParams(model="m-2", messages=[tv.ChatMessage("user", "hi")]), chunks.append)
    assert model_server.requests[1].json["stream"] is True
    assert streamed.message.content == "".join(chunks) == TEXT


@pytest.mark.parametrize(
    "make, dialect",
    [
        (lambda url, routing: tv.OpenAIProvider(base_url=url, allow_insecure_loopback=True, provider_routing=routing), DIALECTS[0]),
        (lambda url, routing: tv.SchemaProvider("openai", base_url_override=url, allow_insecure_loopback=True, provider_routing=routing), DIALECTS[0]),
        (lambda url, routing: tv.SchemaProvider("openai-responses", base_url_override=url, allow_insecure_loopback=True, provider_routing=routing), DIALECTS[1]),
    ],
    ids=["OpenAIProvider", "openai", "openai-responses"],
)
def test_provider_routing_travels_in_the_body(model_server, make, dialect):
    routing = {"order": ["fast", "cheap"], "allow_fallbacks": False}
    for given in (routing, None):
        model_server.script(Reply(body=dialect.text_reply()))
        make(model_server.url, given).complete([{"role": "user", "content": "hi"}])
        assert model_server.requests[-1].json.get("provider") == given


@pytest.mark.parametrize("schema", ["claude", "gemini"])
def test_routing_where_the_dialect_has_no_place_for_it(schema):
    with pytest.raises(ValueError, match="provider_routing"):
        tv.SchemaProvider(schema, provider_routing={"order": ["x"]})


def test_gemini_model_name_is_percent_encoded_in_the_path(model_server):
    model_server.script(Reply(body=DIALECTS[3].text_reply()))
    provider = tv.SchemaProvider("gemini", base_url_override=model_server.url, allow_insecure_loopback=True)
    provider.complete([{"role": "user", "content": "hi"}], model="tuned/model v2?x")
    assert model_server.requests[0].path == "/models/tuned%2Fmodel%20v2%3Fx:generateContent"


def test_claude_merges_consecutive_tool_results_into_one_user_turn(model_server):
    model_server.script(Reply(body=DIALECTS[2].text_reply()))
    calls = [tv.ToolCall("a", "f", "{}"), tv.ToolCall("b", "f", '{"x":1}')]
    messages = [tv.ChatMessage("user", "go"), tv.ChatMessage("assistant", "Calling.", calls),
                tv.ChatMessage("tool", "one", tool_call_id="a"), tv.ChatMessage("tool", "two", tool_call_id="b")]
    provider = tv.SchemaProvider("claude", base_url_override=model_server.url, allow_insecure_loopback=True)
    provider.complete(tv.CompletionParams(messages=messages, max_tokens=-1))
    body = model_server.requests[0].json
    assert body["max_tokens"] == 4096  # the service requires a limit
    assert [m["role"] for m in body["messages"]] == ["user", "assistant", "user"]
    assert body["messages"][1]["content"] == [
        {"type": "text", "text": "Calling."},
        {"type": "tool_use", "id": "a", "name": "f", "input": {}},
        {"type": "tool_use", "id": "b", "name": "f", "input": {"x": 1}},
    ]
    assert [block["tool_use_id"] for block in body["messages"][2]["content"]] == ["a", "b"]
    assert model_server.requests[0].headers["anthropic-version"] == "2023-06-01"


@pytest.mark.parametrize(
    "schema, reply, expected",
    [
        ("claude", DIALECTS[2].text_reply(), {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": "iVBORw0K"}}),
        ("gemini", DIALECTS[3].text_reply(), {"inlineData": {"mimeType": "image/png", "data": "iVBORw0K"}}),
    ],
)
def test_data_url_images_travel_inline(model_server, schema, reply, expected):
    model_server.script(Reply(body=reply))
    provider = tv.SchemaProvider(schema, base_url_override=model_server.url, allow_insecure_loopback=True)
    provider.complete(tv.CompletionParams(messages=[tv.ChatMessage("user", "", image_urls=["data:image/png;base64,iVBORw0K"])]))
    body = model_server.requests[0].json
    first_turn = body["messages"][0]["content"] if schema == "claude" else body["contents"][0]["parts"]
    assert first_turn == [expected]
