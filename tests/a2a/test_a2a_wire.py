"""What the client sends, and how it takes replies no well-behaved agent sends."""

import json
import os
import subprocess
import sys
import textwrap
import time

import pytest
from scripted_agent import rpc_result

import tovaline as tv

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "graph"))
from engine_helpers import chain, compile_graph, node_type, seconds_to_cancel  # noqa: E402

TASK = {"kind": "task", "id": "t-1", "contextId": "c-1", "status": {"state": "working"}}


def test_message_send_carries_one_text_part(a2a, scripted):
    agent = scripted(reply=lambda request: rpc_result(request, TASK))
    client = a2a.A2AClient(agent.url)
    client.send_message("hello")
    client.send_message("again", task_id="t-1", context_id="c-1")
    first, second = agent.requests
    assert first["jsonrpc"] == "2.0" and first["method"] == "message/send"
    assert first["id"] != second["id"]
    message = first["params"]["message"]
    assert message["kind"] == "message" and message["role"] == "user"
    assert message["parts"] == [{"kind": "text", "text": "hello"}]
    assert message["messageId"] and message["messageId"] != second["params"]["message"]["messageId"]
    assert "taskId" not in message and "contextId" not in message
    assert (second["params"]["message"]["taskId"], second["params"]["message"]["contextId"]) == ("t-1", "c-1")


@pytest.mark.parametrize("call, params", [
    (lambda c: c.get_task("t-1"), {"id": "t-1"}),
    (lambda c: c.get_task("t-1", 3), {"id": "t-1", "historyLength": 3}),
    (lambda c: c.cancel_task("t-1"), {"id": "t-1"}),
])
def test_task_requests(a2a, scripted, call, params):
    agent = scripted(reply=lambda request: rpc_result(request, TASK))
    call(a2a.A2AClient(agent.url))
    assert agent.requests[0]["params"] == params


def test_a_task_reply_is_read_whole(a2a, scripted):
    task = {
        "kind": "task", "id": "t-9", "contextId": "c-9",
        "status": {"state": "input-required", "timestamp": "2026-01-01T00:00:00Z",
                   "message": {"kind": "message", "messageId": "m-2", "role": "agent",
                               "parts": [{"kind": "text", "text": "which one?"}]}},
        "artifacts": [{"artifactId": "a-1", "parts": [{"kind": "data", "data": {"x": [1, 2]}}]}],
        "history": [{"kind": "message", "messageId": "m-1", "role": "user", "taskId": "t-9",
                     "parts": [{"kind": "text", "text": "go"},
                               {"kind": "file", "file": {"uri": "https://example.com/f", "mimeType": "text/plain"}}]}],
        "metadata": {"anything": True}, "futureMember": {"ignored": 1},
    }
    agent = scripted(reply=lambda request: rpc_result(request, task))
    got = a2a.A2AClient(agent.url).get_task("t-9")
    assert (got.id, got.context_id, got.state) == ("t-9", "c-9", a2a.TaskState.InputRequired)
    (message,) = got.history
    assert (message.message_id, message.role, message.task_id, message.context_id) == ("m-1", a2a.Role.User, "t-9", "")
    assert [(p.kind, p.text) for p in message.parts] == [("text", "go"), ("file", "")]


def test_a_state_this_client_does_not_know_reads_as_unknown(a2a, scripted):
    reply = dict(TASK, status={"state": "paused-by-a-newer-agent"})
    agent = scripted(reply=lambda request: rpc_result(request, reply))
    assert a2a.A2AClient(agent.url).get_task("t-1").state == a2a.TaskState.Unknown


def deep(levels):
    return ('{"jsonrpc":"2.0","id":1,"result":' + "[" * levels + "]" * levels + "}").encode()


@pytest.mark.parametrize("answer, message", [
    ((200, b"not json"), r"tasks/get: the reply is not valid JSON"),
    ((200, deep(200_000)), r"tasks/get: the reply is not valid JSON: JSON nested deeper than"),
    ((200, b'{"id": 1, "result": {}}'), r"not a JSON-RPC 2.0 response"),
    ((200, b"[1, 2]"), r"not a JSON-RPC 2.0 response"),
    ((200, b'{"jsonrpc": "2.0", "id": 999, "result": {}}'), r"answers another request"),
    ((200, b'{"jsonrpc": "2.0", "id": 1}'), r"neither a result nor an error"),
    ((200, b'{"jsonrpc": "2.0", "id": 1, "error": {"code": "x"}}'), r"reported an error: \(no message\)$"),
    ((200, b'{"jsonrpc": "2.0", "id": 1, "error": {"code": -32603, "message": "bad\\nnews"}}'),
     r"reported an error: bad news \(code -32603\)"),
    ((500, b"upstream \x00 exploded"), r"tasks/get: HTTP 500: upstream   exploded"),
    ((200, b'{"jsonrpc": "2.0", "id": 1, "result": "text"}'), r"A2A reply: result must be an object"),
    ((200, b'{"jsonrpc": "2.0", "id": 1, "result": {"id": "t"}}'), r"A2A reply: result.status must be an object"),
    ((200, json.dumps({"jsonrpc": "2.0", "id": 1, "result": dict(TASK, history={})}).encode()),
     r"A2A reply: result.history must be an array"),
    ((200, json.dumps({"jsonrpc": "2.0", "id": 1, "result": dict(TASK, history=[{"role": "robot"}])}).encode()),
     r'A2A reply: result.history\[0\].role must be "user" or "agent"'),
    ((200, json.dumps({"jsonrpc": "2.0", "id": 1, "result": dict(TASK, history=[
        {"role": "agent", "parts": [{"kind": "text", "text": 7}]}])}).encode()),
     r"A2A reply: result.history\[0\].parts\[0\].text must be a string"),
])
def test_replies_that_break_the_protocol_fail_clearly(a2a, scripted, answer, message):
    agent = scripted(reply=lambda request: answer)
    with pytest.raises(RuntimeError, match=message):
        a2a.A2AClient(agent.url).get_task("t-1")


def test_message_send_needs_a_task_or_a_message(a2a, scripted):
    agent = scripted(reply=lambda request: rpc_result(request, {"kind": "status-update"}))
    with pytest.raises(RuntimeError, match="neither a task nor a message"):
        a2a.A2AClient(agent.url).send_message("hi")


def test_an_oversized_reply_is_cut_off(a2a, scripted):
    huge = b'{"jsonrpc": "2.0", "id": 1, "result": "' + b"x" * (9 * 1024 * 1024) + b'"}'
    agent = scripted(reply=lambda request: (200, huge))
    with pytest.raises(RuntimeError, match="exceeds"):
        a2a.A2AClient(agent.url).get_task("t-1")


@pytest.mark.parametrize("card, message", [
    (b"<html>", r"agent card: the reply is not valid JSON"),
    (b"[]", r"A2A reply: agent card must be an object"),
    ({"name": "x"}, r"the agent names no JSON-RPC endpoint"),
    ({"name": "x", "url": "/relative"}, r"its JSON-RPC endpoint is not a valid absolute URL"),
    ({"name": "x", "url": "ftp://127.0.0.1/"}, r"its JSON-RPC endpoint must use http"),
    ({"name": "x", "url": "http://127.0.0.1:1/"}, r"another origin \(http://127\.0\.0\.1:1\)"),
    ({"name": "x", "url": "https://attacker.example/"}, r"another origin \(https://attacker\.example:443\)"),
    ({"name": "x", "preferredTransport": "GRPC", "url": "SELF"}, r"the agent names no JSON-RPC endpoint"),
    ({"name": "x", "skills": [{"id": 5}]}, r"A2A reply: agent card.skills\[0\].id must be a string"),
    ({"name": "x", "capabilities": {"streaming": "yes"}}, r"agent card.capabilities.streaming must be true or false"),
])
def test_bad_cards_are_refused(a2a, scripted, card, message):
    agent = scripted()
    agent.card = card if not isinstance(card, dict) else {k: (agent.url + "/" if v == "SELF" else v)
                                                          for k, v in card.items()}
    client = a2a.A2AClient(agent.url)
    for call in (client.fetch_agent_card, lambda: client.send_message("hi")):
        with pytest.raises(RuntimeError, match=message):
            call()
    assert agent.requests == []  # nothing was sent anywhere


@pytest.mark.parametrize("card", [
    # The same origin written differently.
    lambda url: {"name": "x", "url": url.upper().replace("HTTP://", "http://") + "/"},
    # A JSON-RPC interface besides a preferred one of another transport.
    lambda url: {"name": "x", "url": url + "/grpc", "preferredTransport": "GRPC",
                 "additionalInterfaces": [{"transport": "GRPC", "url": url + "/grpc"},
                                          {"transport": "JSONRPC", "url": url + "/rpc"}]},
])
def test_endpoints_on_the_same_origin_are_used(a2a, scripted, card):
    agent = scripted(reply=lambda request: rpc_result(request, TASK))
    agent.card = card(agent.url)
    assert a2a.A2AClient(agent.url).get_task("t-1").id == "t-1"
    assert len(agent.requests) == 1


def test_a_silent_agent_times_out(a2a, scripted):
    agent = scripted(reply=lambda request: None)
    client = a2a.A2AClient(agent.url)
    client.set_timeout(1)
    started = time.monotonic()
    with pytest.raises(RuntimeError, match="message/send: HTTP request timed out"):
        client.send_message("anyone there?")
    assert time.monotonic() - started < 10


def test_cancelling_a_run_ends_a_call_made_by_its_python_node(a2a, scripted):
    agent = scripted(reply=lambda request: None)
    client = a2a.A2AClient(agent.url)
    engine = compile_graph(chain("ask", node=node_type(lambda name, input: client.send_message("anyone there?"))))
    assert seconds_to_cancel(engine, tv.RunConfig(thread_id="t")) < 10


def test_a_runs_deadline_ends_a_call_made_by_its_python_node(a2a, scripted):
    agent = scripted(reply=lambda request: None)
    client = a2a.A2AClient(agent.url)
    engine = compile_graph(chain("ask", node=node_type(lambda name, input: client.send_message("anyone there?"))))
    config = tv.RunConfig(thread_id="t")
    config.cancel_token = tv.CancelToken()  # the caller's, never cancelled
    started = time.monotonic()
    with pytest.raises(RuntimeError, match="run deadline passed"):
        engine.run(config, tv.RunMetadata(timeout_ms=500))
    # The silent agent never answers, and the call's own timeout is 30 s.
    assert time.monotonic() - started < 10


def test_a_dead_server_fails_cleanly(a2a, scripted):
    agent = scripted()
    url = agent.url
    agent.close()
    with pytest.raises(RuntimeError, match="A2A agent card: HTTP request failed"):
        a2a.A2AClient(url).send_message("hi")


def test_interpreter_exit_with_a_call_in_flight(scripted):
    """A daemon thread waiting on an agent must not stop the interpreter from exiting."""
    agent = scripted(reply=lambda request: None)
    # The child exits once told that its request reached the agent.
    program = textwrap.dedent(f"""
        import sys, threading
        from tovaline_engine._tovaline import a2a
        client = a2a.A2AClient({agent.url!r})
        threading.Thread(target=lambda: client.send_message("wait"), daemon=True).start()
        sys.stdin.readline()
    """)
    for sent in range(1, 4):
        child = subprocess.Popen([sys.executable, "-c", program], env=dict(os.environ), stdin=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
        try:
            arrived_by = time.monotonic() + 60
            while len(agent.requests) < sent and time.monotonic() < arrived_by:
                time.sleep(0.01)
            assert len(agent.requests) == sent, "the child's request never reached the agent"
            told = time.monotonic()
            _, err = child.communicate(b"exit\n", timeout=60)
        finally:
            child.kill()
            child.wait()
        assert child.returncode == 0, err.decode()
        # Ends at once, not at the request's 30 s timeout.
        assert time.monotonic() - told < 20
