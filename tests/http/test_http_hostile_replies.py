"""Replies a hostile or broken model server may send: error texts that echo the
API key, and JSON nested deep enough to exhaust the stack."""

import os
import subprocess
import sys
from pathlib import Path

import pytest
from http_server import Reply, sse
from http_wire import DIALECTS

from tovaline_engine import _tovaline as tv

LONG_KEY = "sk-proj-" + "0123456789abcdef" * 2 + "XYZ"  # 43 characters
DEPTH = 100_000


def provider(server, schema="openai"):
    return tv.SchemaProvider(schema, api_key=LONG_KEY, base_url_override=server.url, allow_insecure_loopback=True,
                             default_model="m")


def streamed(p):
    return p.complete_stream(tv.CompletionParams(messages=[tv.ChatMessage("user", "hi")]), lambda chunk: None)


def leaked_parts(message, key=LONG_KEY, width=6):
    """Pieces of the key (of `width` characters or more) that survive in the message."""
    return sorted({key[i:i + width] for i in range(len(key) - width + 1) if key[i:i + width] in message})


def error_event(schema, message):
    """The stream error event of each dialect, as its service sends it."""
    return {
        "openai": sse({"error": {"message": message, "type": "server_error"}}),
        "openai-responses": sse(("response.failed", {"type": "response.failed", "response": {"status": "failed", "error": {"code": "server_error", "message": message}}})),
        "claude": sse(("error", {"type": "error", "error": {"type": "overloaded_error", "message": message}})),
        "gemini": sse({"error": {"code": 500, "message": message, "status": "INTERNAL"}}),
    }[schema]


@pytest.mark.parametrize("schema", [d.schema for d in DIALECTS])
def test_streamed_error_event_redacts_an_echoed_key(model_server, schema):
    model_server.script(Reply(stream=error_event(schema, f"key {LONG_KEY} is revoked")))
    with pytest.raises(RuntimeError) as info:
        streamed(provider(model_server, schema))
    assert str(info.value) == f"{schema}: stream error: key *** is revoked"


@pytest.mark.parametrize("offset", [490, 500, 511])
@pytest.mark.parametrize(
    "shape",
    ["text body", "json body", "stream event"],
)
def test_key_across_the_cut_leaves_no_part_of_it(model_server, shape, offset):
    # The key straddles the 512-byte cut: redacted first, nothing of it survives.
    text = "x" * offset + LONG_KEY + " trailing words" * 50
    if shape == "text body":
        model_server.script(Reply(500, text.encode()))
    elif shape == "json body":
        model_server.script(Reply(500, {"error": {"message": text}}))
    else:
        model_server.script(Reply(stream=error_event("openai", text)))
    p = provider(model_server)
    with pytest.raises(RuntimeError) as info:
        streamed(p) if shape == "stream event" else p.complete([{"role": "user", "content": "hi"}])
    message = str(info.value)
    assert leaked_parts(message) == []
    assert message.endswith("...") and len(message) < 600


def test_a_cut_never_splits_a_character(model_server):
    model_server.script(Reply(500, {"error": {"message": "x" * 511 + "é" * 10}}))
    with pytest.raises(RuntimeError) as info:
        provider(model_server).complete([{"role": "user", "content": "hi"}])
    assert str(info.value).endswith("x" * 511 + "...")


def deep_text():
    # Each outer object gains a sibling after its deep member: that is what
    # copied whole subtrees, recursively, while parsing.
    return '{"a":' * DEPTH + "1" + ',"b":1}' * DEPTH


def deep_stream():
    # One event whose data is split over many "data:" lines (joined by newlines).
    return [b'data: {"a":\n' * DEPTH + b"data: 1\n" + b'data: ,"b":1}\n' * DEPTH + b"\n"]


CLIENT = Path(__file__).with_name("deep_reply_client.py")


def ask_in_subprocess(server, schema, how):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(CLIENT.parent), os.environ.get("PYTHONPATH")])))
    done = subprocess.run([sys.executable, str(CLIENT), server.url, schema, how], capture_output=True, text=True,
                          timeout=120, env=env)
    assert done.returncode == 0, f"exit {done.returncode}: {done.stderr[-2000:]}"
    return done.stdout.strip()


@pytest.mark.parametrize("schema", [d.schema for d in DIALECTS])
@pytest.mark.parametrize(
    "reply, how, expected",
    [
        (lambda: Reply(200, deep_text().encode()), "whole", "JSON nested deeper than 1000 levels in the reply (HTTP 200)"),
        (lambda: Reply(200, deep_text().encode()), "graph", "JSON nested deeper than 1000 levels in the reply (HTTP 200)"),
        (lambda: Reply(500, deep_text().encode()), "whole", 'HTTP 500: {"a":{"a":'),
        (lambda: Reply(429, deep_text().encode()), "whole", 'HTTP 429: {"a":{"a":'),
        (lambda: Reply(400, deep_text().encode()), "stream", 'HTTP 400: {"a":{"a":'),
        (lambda: Reply(stream=deep_stream()), "stream", "JSON nested deeper than 1000 levels in a streamed event"),
        (lambda: Reply(stream=deep_stream()), "graph-stream", "JSON nested deeper than 1000 levels in a streamed event"),
    ],
    ids=["whole", "graph-whole", "error-500", "error-429", "stream-error-400", "stream", "graph-stream"],
)
def test_deeply_nested_reply_fails_with_a_clear_error(model_server, schema, reply, how, expected):
    model_server.script(reply())
    outcome = ask_in_subprocess(model_server, schema, how)
    assert outcome.startswith("RuntimeError:") and expected in outcome, outcome
