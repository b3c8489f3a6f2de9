"""Constructing the HTTP providers: defaults, safe endpoints and keys, schema files."""

import json
import re

import pytest
from http_server import Reply
from http_wire import DIALECTS, KEY

from tovaline_engine import _tovaline as tv

HI = [{"role": "user", "content": "hi"}]


def test_defaults_construct_without_network():
    for p in (tv.OpenAIProvider(), tv.SchemaProvider("openai")):
        assert isinstance(p, tv.Provider)
    assert tv.OpenAIProvider().get_name() == "openai"
    assert [tv.SchemaProvider(name).get_name() for name in ("openai", "openai-responses", "claude", "gemini")] == [
        "openai", "openai-responses", "claude", "gemini"]


def test_signatures_and_docstrings():
    assert tv.OpenAIProvider.__doc__.startswith("OpenAI-compatible HTTP provider.")
    assert tv.SchemaProvider.__doc__ == ('Schema-driven multi-vendor provider. Built-in schemas: "openai", '
                                         '"openai-responses", "claude", "gemini". Pass a file path to use a custom schema.')
    defaults = dict(re.findall(r"(\w+): [^=,]+ = ('[^']*'|\w+)", tv.OpenAIProvider.__init__.__doc__))
    assert defaults == {"api_key": "''", "base_url": "'https://api.openai.com/v1'", "default_model": "'gpt-4o-mini'",
                        "timeout_seconds": "60", "provider_routing": "None", "allow_insecure_loopback": "False",
                        "max_stream_line_bytes": "65536", "max_stream_response_bytes": "16777216"}


@pytest.mark.parametrize(
    "make",
    [
        lambda: tv.SchemaProvider(),
        lambda: tv.OpenAIProvider(max_stream_line_bytes=-1),
        lambda: tv.SchemaProvider("openai", ws_max_frame_payload_bytes=-1),
        lambda: tv.OpenAIProvider(timeout_seconds="60"),
    ],
)
def test_argument_type_errors(make):
    with pytest.raises(TypeError):
        make()


@pytest.mark.parametrize(
    "url, allow, ok",
    [
        ("https://llm.example.com/v1", False, True),
        ("http://127.0.0.1:8000/v1", True, True),
        ("http://localhost:11434/v1", True, True),
        ("http://127.0.0.1:8000/v1", False, False),
        ("http://llm.example.com/v1", True, False),
        ("ftp://llm.example.com", True, False),
        ("https://user:pw@llm.example.com", False, False),
        ("not a url", False, False),
        ("https://llm.example.com/v1\0/../other", False, False),
    ],
)
def test_key_goes_only_over_https_or_to_opted_in_loopback(url, allow, ok):
    for make in (lambda: tv.OpenAIProvider(api_key=KEY, base_url=url, allow_insecure_loopback=allow),
                 lambda: tv.SchemaProvider("claude", api_key=KEY, base_url_override=url, allow_insecure_loopback=allow)):
        if ok:
            make()
        else:
            with pytest.raises(ValueError, match="base_url") as info:
                make()
            assert KEY not in str(info.value)


@pytest.mark.parametrize("bad", ["sk-a\r\nX-Evil: 1", "sk-a\nb", "sk-a\x00b"])
def test_header_injection_is_refused(bad):
    with pytest.raises(ValueError) as info:
        tv.OpenAIProvider(api_key=bad)
    assert bad not in str(info.value)
    for options in ({"auth_header_override": "X-Key\r\nX-Evil"}, {"auth_prefix_override": "Bearer\r\n"}):
        with pytest.raises(ValueError):
            tv.SchemaProvider("openai", api_key="k", **options)


@pytest.mark.parametrize(
    "options, message",
    [
        ({"timeout_seconds": 0}, "timeout_seconds"),
        ({"max_stream_line_bytes": 0}, "max_stream_line_bytes"),
        ({"use_websocket": True}, "use_websocket"),
    ],
)
def test_unusable_settings(options, message):
    with pytest.raises(ValueError, match=message):
        tv.SchemaProvider("openai", **options)


def test_overrides_replace_the_schema_auth(model_server):
    model_server.script(Reply(body=DIALECTS[0].text_reply()))
    tv.SchemaProvider("openai", api_key=KEY, base_url_override=model_server.url, allow_insecure_loopback=True,
                      auth_header_override="api-key", auth_prefix_override="Key ").complete(HI)
    headers = model_server.requests[0].headers
    assert headers["api-key"] == "Key " + KEY
    assert "authorization" not in headers


def test_no_key_sends_no_auth_header(model_server):
    model_server.script(Reply(body=DIALECTS[0].text_reply()))
    tv.OpenAIProvider(base_url=model_server.url, allow_insecure_loopback=True).complete(HI)
    assert "authorization" not in model_server.requests[0].headers


def test_schema_file_picks_a_dialect_and_overrides_its_endpoint(model_server, tmp_path):
    path = tmp_path / "gateway.json"
    path.write_text(json.dumps({
        "name": "team-gateway",
        "dialect": "claude",
        "base_url": model_server.url + "/gw",
        "complete_path": "/v2/{model}/chat",
        "stream_path": "/v2/{model}/chat/stream",
        "auth_header": "X-Gateway-Key",
        "auth_prefix": "Token ",
        "headers": {"X-Team": "research", "anthropic-version": "2024-01-01"},
    }))
    model_server.script(Reply(body=DIALECTS[2].text_reply()), Reply(stream=DIALECTS[2].text_stream()))
    p = tv.SchemaProvider(str(path), api_key=KEY, allow_insecure_loopback=True)
    assert p.get_name() == "team-gateway"
    assert p.complete(HI, model="m/1").message.content == "Sunny, 21C."
    request = model_server.requests[0]
    assert request.path == "/gw/v2/m%2F1/chat"
    assert request.headers["x-gateway-key"] == "Token " + KEY
    assert request.headers["x-team"] == "research"
    assert request.headers["anthropic-version"] == "2024-01-01"
    assert "x-api-key" not in request.headers
    assert "max_tokens" in request.json  # the claude dialect's body

    p.complete_stream(tv.CompletionParams(model="m", messages=[tv.ChatMessage("user", "hi")]), lambda chunk: None)
    assert model_server.requests[1].path == "/gw/v2/m/chat/stream"


def test_schema_file_name_defaults_to_the_file_stem(tmp_path):
    path = tmp_path / "local-llm.json"
    path.write_text('{"dialect": "openai"}')
    assert tv.SchemaProvider(str(path)).get_name() == "local-llm"


@pytest.mark.parametrize(
    "content, problem",
    [
        (None, "cannot be read"),
        ("{not json", "not valid JSON"),
        ("[1, 2]", "JSON object"),
        ("{}", '"dialect" is required'),
        ('{"dialect": "cohere"}', 'unknown dialect "cohere"'),
        ('{"dialect": "openai", "base_ulr": "https://x"}', 'unknown member "base_ulr"'),
        ('{"dialect": "openai", "headers": {"X-A": 1}}', 'header "X-A" must be a string'),
        ('{"dialect": "openai", "base_url": 5}', '"base_url" must be a string'),
    ],
)
def test_bad_schema_file_is_a_value_error_naming_the_path(tmp_path, content, problem):
    path = tmp_path / "schema.json"
    if content is not None:
        path.write_text(content)
    with pytest.raises(ValueError, match=problem) as info:
        tv.SchemaProvider(str(path))
    assert str(path) in str(info.value)


@pytest.mark.parametrize(
    "schema, message",
    [
        ({"dialect": "openai", "base_url": "http://llm.example.com"}, "base_url"),
        ({"dialect": "openai", "complete_path": "chat"}, "must start with '/'"),
        ({"dialect": "openai", "complete_path": "/chat\r\nX-Evil: 1"}, "control character"),
        ({"dialect": "openai", "headers": {"X-A": "a\r\nb"}}, "CR, LF or NUL"),
    ],
)
def test_unsafe_schema_file_is_refused(tmp_path, schema, message):
    path = tmp_path / "schema.json"
    path.write_text(json.dumps(schema))
    with pytest.raises(ValueError, match=message):
        tv.SchemaProvider(str(path), allow_insecure_loopback=True)
