"""examples/openai_compatible.py against a local chat-completions server."""

import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "http"))

from http_server import ModelServer, Reply, sse  # noqa: E402

KEY = "sk-example-5f0c9e"
USAGE = {"prompt_tokens": 21, "completion_tokens": 7, "total_tokens": 28}


def streamed_answer(*pieces):
    chunks = [{"choices": [{"index": 0, "delta": {"content": piece}}]} for piece in pieces]
    chunks += [{"choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]}, {"choices": [], "usage": USAGE}]
    return Reply(stream=sse(*chunks, "[DONE]"))


@pytest.fixture
def server():
    server = ModelServer()
    yield server
    server.close()


@pytest.mark.parametrize(
    "env",
    [{}, {"OPENAI_BASE_URL": "http://127.0.0.1:9/v1"}, {"OPENAI_API_KEY": KEY}],
    ids=["nothing set", "no key", "no base url"],
)
def test_without_settings_it_explains_itself_and_exits_cleanly(run_example, env):
    done = run_example("openai_compatible.py", env=env)

    assert done.returncode == 0, done.stderr
    assert "OPENAI_BASE_URL and OPENAI_API_KEY are not both set" in done.stdout
    assert KEY not in done.stdout + done.stderr


def test_streams_the_answer_of_the_configured_server(run_example, server):
    server.script(streamed_answer("A graph ", "of states."))
    env = {"OPENAI_BASE_URL": server.url + "/v1", "OPENAI_API_KEY": KEY, "OPENAI_MODEL": "local-7b"}

    done = run_example("openai_compatible.py", "What", "is", "it?", env=env)

    assert done.returncode == 0, done.stderr
    assert "you: What is it?" in done.stdout
    assert "model: A graph of states." in done.stdout
    assert "[local-7b: 21 prompt + 7 completion = 28 tokens]" in done.stdout
    (request,) = server.requests
    assert request.path == "/v1/chat/completions"
    assert request.headers["authorization"] == "Bearer " + KEY
    assert request.json["model"] == "local-7b"
    assert request.json["messages"] == [
        {"role": "system", "content": "Answer briefly."},
        {"role": "user", "content": "What is it?"},
    ]
    assert request.json["stream"] is True
    assert KEY not in done.stdout + done.stderr


@pytest.mark.parametrize(
    "base_url, reply, status, message",
    [
        ("http://203.0.113.7/v1", None, 2, "cannot use OPENAI_BASE_URL"),
        (None, Reply(401, {"error": {"message": f"bad key {KEY}"}}), 1, "the model call failed"),
        (None, Reply(500, {"error": {"message": "overloaded"}}), 1, "overloaded"),
    ],
    ids=["plain http off this machine", "refused key echoed back", "server error"],
)
def test_failures_end_with_a_message_and_never_show_the_key(run_example, server, base_url, reply, status, message):
    if reply is not None:
        server.script(reply)
    env = {"OPENAI_BASE_URL": base_url or server.url + "/v1", "OPENAI_API_KEY": KEY}

    done = run_example("openai_compatible.py", env=env)

    assert done.returncode == status
    assert message in done.stderr
    assert "Traceback" not in done.stderr
    assert KEY not in done.stdout + done.stderr
