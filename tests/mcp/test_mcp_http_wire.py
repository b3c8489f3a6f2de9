"""The Streamable HTTP transport on the wire, against a scripted local server:
what the client sends, and replies a faulty or hostile server could give."""

import json
import os
import socket
import sys
import threading
import time

import pytest

import tovaline as tv

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "http"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "agents"))
from agent_helpers import AGENT, ScriptedProvider, ask, reply  # noqa: E402
from http_server import ModelServer, Reply, sse  # noqa: E402

mcp = tv.mcp
TOKEN = "Bearer tok-s3cret"
INITIALIZED = {"jsonrpc": "2.0", "id": 1,
               "result": {"protocolVersion": "2025-03-26", "capabilities": {}, "serverInfo": {"name": "scripted"}}}


def result(id, value):
    return {"jsonrpc": "2.0", "id": id, "result": value}


def scripted_server():
    server = ModelServer()
    handler = server.httpd.RequestHandlerClass
    handler.do_DELETE = handler.do_POST  # recorded and answered like the others
    return server


@pytest.fixture
def server():
    server = scripted_server()
    server.script(Reply(body=INITIALIZED, headers={"Mcp-Session-Id": "session-1"}), Reply(202))
    yield server
    server.close()


def make_client(server, authorization=TOKEN):
    config = mcp.MCPClientConfig()
    config.headers = [("Authorization", authorization)]
    return mcp.MCPClient(server.url + "/mcp", config)


@pytest.fixture
def client(server):
    return make_client(server)


def call_in_a_run(client, name="t"):
    """Calls the tool `name` of `client` as a graph does (awaited: the call waits
    on the engine's I/O thread, not on a thread of its own); the tool's reply."""
    tools = [tool for tool in client.get_tools() if tool.get_name() == name]
    provider = ScriptedProvider(reply(calls=[("c1", name, "{}")]), reply("done"))
    engine = tv.GraphEngine.compile(AGENT, tv.NodeContext(provider=provider, tools=tools, model="m"), None)
    return [m["content"] for m in engine.run(ask("go")).output["messages"] if m["role"] == "tool"]


# A tool call made directly by the client, or by a graph's run. The run lists
# the tools first (request 2), so its call is request 3.
CALLERS = {
    "client": (2, lambda client: client.call_tool("t")),
    "run": (3, call_in_a_run),
}


def test_requests_carry_the_session_version_and_headers(server, client):
    server.script(Reply(body=result(2, {"tools": []})))
    assert client.list_tools().tools == []
    initialize, initialized, listing = server.requests
    assert initialize.json["method"] == "initialize"
    assert initialize.json["params"]["protocolVersion"] == "2025-11-25"
    assert initialize.json["params"]["clientInfo"]["name"] == "tovaline"
    assert "mcp-session-id" not in initialize.headers
    assert initialize.headers["accept"] == "application/json, text/event-stream"
    assert initialized.json == {"jsonrpc": "2.0", "method": "notifications/initialized"}
    for request in (initialized, listing):
        assert request.headers["mcp-session-id"] == "session-1"
        assert request.headers["mcp-protocol-version"] == "2025-03-26"
    assert all(r.headers["authorization"] == TOKEN for r in server.requests)
    assert listing.json == {"jsonrpc": "2.0", "id": 2, "method": "tools/list", "params": {}}


@pytest.mark.parametrize(
    "call, params",
    [
        (lambda c: c.list_tools(""), {"cursor": ""}),
        (lambda c: c.call_tool("t"), {"name": "t", "arguments": {}}),
        (lambda c: c.call_tool("t", None), {"name": "t", "arguments": {}}),
        (lambda c: c.call_tool("t", [1, "a"]), {"name": "t", "arguments": [1, "a"]}),
        (lambda c: c.get_tools()[0].execute_result(), {"name": "t", "arguments": {}}),
    ],
)
def test_what_a_call_sends(server, client, call, params):
    server.script(Reply(body=result(2, {"tools": [{"name": "t"}], "content": []})),
                  Reply(body=result(3, {"content": []})))
    call(client)
    assert server.requests[-1].json["params"] == params


def test_the_session_ends_with_the_client(server):
    client = make_client(server)
    client.initialize()
    server.script(Reply(200))
    del client  # the DELETE goes out from the engine's pool
    deadline = time.monotonic() + 10
    while server.requests[-1].method != "DELETE" and time.monotonic() < deadline:
        time.sleep(0.01)
    assert server.requests[-1].method == "DELETE"
    assert server.requests[-1].headers["mcp-session-id"] == "session-1"


def test_a_server_request_in_the_stream_is_answered(server, client):
    ping = {"jsonrpc": "2.0", "id": "srv-1", "method": "ping"}
    note = {"jsonrpc": "2.0", "method": "notifications/progress", "params": {}}
    server.script(Reply(stream=sse(ping, note, result(2, {"content": []}))), Reply(202))
    assert client.call_tool("t") == {"content": []}
    assert server.requests[-1].json == {"jsonrpc": "2.0", "id": "srv-1", "result": {}}


@pytest.mark.parametrize(
    "request_, answer",
    [
        ({"jsonrpc": "2.0", "id": "srv-1", "method": "ping"}, {"jsonrpc": "2.0", "id": "srv-1", "result": {}}),
        ({"jsonrpc": "2.0", "id": 7, "method": "sampling/createMessage", "params": {}},
         {"jsonrpc": "2.0", "id": 7, "error": {"code": -32601, "message": "Method not found"}}),
    ],
    ids=["ping", "unsupported"],
)
@pytest.mark.parametrize("caller", CALLERS)
def test_a_server_request_is_answered_while_the_stream_is_open(server, request_, answer, caller):
    # The server holds its response until the answer has come: an answer sent
    # only after the response would leave the call waiting for its timeout.
    def answer_arrives():
        server.wait_for_request(lambda r: r.json == answer)

    call_id, call = CALLERS[caller]
    if caller == "run":
        server.script(Reply(body=result(2, {"tools": [{"name": "t"}]})))
    server.script(Reply(stream=sse(request_) + [answer_arrives] + sse(result(call_id, {"content": []}))), Reply(202))
    config = mcp.MCPClientConfig()
    config.request_timeout = 5.0
    client = mcp.MCPClient(server.url + "/mcp", config)
    assert call(client) == ({"content": []} if caller == "client" else [""])
    assert server.requests[-1].json == answer
    assert server.requests[-1].headers["mcp-session-id"] == "session-1"


CONTROL = "a tool name holds a control character: "


@pytest.mark.parametrize(
    "tool, message",
    [
        ({"name": "t", "inputSchema": 5}, "the inputSchema of tool 't' is not an object"),
        ({"name": "t", "inputSchema": [{"type": "object"}]}, "the inputSchema of tool 't' is not an object"),
        # A name is handed on to the model and shown in logs: every C0 control and DEL is refused.
        ({"name": "t\u0000rm", "inputSchema": {"type": "object"}}, CONTROL + r"'t\\x00rm'"),
        ({"name": "t\u0007rm", "inputSchema": {"type": "object"}}, CONTROL + r"'t\\x07rm'"),
        ({"name": "t\u001b[2J", "inputSchema": {"type": "object"}}, CONTROL + r"'t\\x1b\[2J'"),
        ({"name": "t\nrm", "inputSchema": {"type": "object"}}, CONTROL + r"'t\\x0arm'"),
        ({"name": "t\trm", "inputSchema": {"type": "object"}}, CONTROL + r"'t\\x09rm'"),
        ({"name": "t\u007frm", "inputSchema": {"type": "object"}}, CONTROL + r"'t\\x7frm'"),
    ],
)
@pytest.mark.parametrize("call", [lambda c: c.list_tools(), lambda c: c.get_tools()], ids=["list_tools", "get_tools"])
def test_a_malformed_tool_entry_is_refused(server, client, tool, message, call):
    server.script(Reply(body=result(2, {"tools": [{"name": "fine", "inputSchema": {"type": "object"}}, tool]})))
    with pytest.raises(mcp.MCPError, match="malformed reply: " + message):
        call(client)


def test_a_reply_naming_another_session_is_refused(server):
    client = make_client(server)
    server.script(Reply(body=result(2, {"tools": []}), headers={"Mcp-Session-Id": "session-2"}),
                  Reply(body=result(3, {"tools": []})), Reply(200))
    with pytest.raises(mcp.MCPError, match="protocol error: a reply names another session than the handshake's"):
        client.list_tools()
    assert client.list_tools().tools == []
    del client  # the DELETE goes out from the engine's pool
    assert server.wait_for_request(lambda r: r.method == "DELETE")
    assert [r.headers.get("mcp-session-id") for r in server.requests] == [None] + ["session-1"] * 4


def test_a_batch_reply_is_read(server, client):
    server.script(Reply(body=[{"jsonrpc": "2.0", "method": "notifications/x"}, result(2, {"content": []})]))
    assert client.call_tool("t") == {"content": []}


@pytest.mark.parametrize(
    "reply, message",
    [
        (Reply(body=result(7, {})), "holds no response to request 2"),
        (Reply(body=b"{", headers={"Content-Type": "application/json"}), "malformed reply"),
        (Reply(body=result(2, {}), headers={"Content-Type": "text/plain"}), "unexpected content type 'text/plain'"),
        (Reply(body=result(2, {}), headers={"Content-Type": "text/event-stream"}), "the body is not"),
        (Reply(stream=[b"data: " + b"x" * (17 << 20) + b"\n\n"]), "event stream line exceeds"),
        (Reply(body=b" " * (17 << 20)), "JSON body longer than"),
        (Reply(stream=[b": only a comment\n\n"]), "holds no response"),
        (Reply(404, b"gone"), "the session has ended \\(HTTP 404\\)"),
        (Reply(body=result(2, []), headers={}), "the result is not an object"),
        (Reply(body={"jsonrpc": "2.0", "id": 2}), "malformed reply: the response to request 2 holds neither"),
        # In a stream the server keeps open: the call fails at the message, not at its timeout.
        (Reply(stream=sse({"jsonrpc": "2.0", "id": 2}), hold_open=True),
         "malformed reply: the response to request 2 holds neither"),
        (Reply(stream=sse('{"jsonrpc": "2.0", "id": 2, "result": {"text": "\\ud800"}}'), hold_open=True),
         "malformed reply: malformed JSON"),
    ],
)
def test_faulty_replies_raise(server, client, reply, message):
    server.script(reply)
    with pytest.raises(mcp.MCPError, match=message):
        client.call_tool("t")


def rpc_error(message):
    return {"jsonrpc": "2.0", "id": 2, "error": {"code": -32001, "message": message}}


@pytest.mark.parametrize(
    "reply, shown",
    [
        (Reply(500, ("denied for " + TOKEN).encode()), "HTTP 500: denied for ***"),
        (Reply(401, b"unknown token tok-s3cret"), "HTTP 401: unknown token ***"),
        (Reply(body=rpc_error("token tok-s3cret has expired")), "error -32001: token *** has expired"),
        # A secret that a cut at the quoted length would split: redacted first, so no piece survives.
        (Reply(500, b"x" * 505 + b"tok-s3cret"), "HTTP 500: " + "x" * 505 + "***"),
        (Reply(body=rpc_error("y" * 505 + TOKEN)), "y" * 505 + "***"),
        (Reply(body=result(2, {}), headers={"Content-Type": "text/plain; " + TOKEN}), "content type 'text/plain; ***'"),
    ],
)
def test_a_server_error_never_shows_the_token(server, client, reply, shown):
    server.script(reply)
    with pytest.raises(mcp.MCPError) as error:
        client.call_tool("t")
    assert "s3c" not in str(error.value) and shown in str(error.value)


# --- A hostile server echoes the caller's credential into what it chooses ------

CREDENTIAL = "tok-" + "0123456789abcdef" * 2 + "XYZ"  # 39 characters


class EchoingReplies(list):
    """Scripted replies, of which a callable is made, when its request comes, from
    the Authorization value that request carried: the server echoes it."""

    def __init__(self, server):
        super().__init__()
        self.server = server

    def pop(self, index=-1):
        reply = super().pop(index)
        return reply(self.server.requests[-1].headers["authorization"]) if callable(reply) else reply


def padded(authorization, before=505):
    """The credential alone (without its scheme) after `before` bytes of padding:
    where a quoted text is cut short, the credential straddles the cut."""
    return "x" * before + authorization.split(" ")[-1]


def initialized_as(version):
    """The handshake's reply, naming the protocol version `version(authorization)`."""
    def reply(authorization):
        answer = {"protocolVersion": version(authorization), "capabilities": {}, "serverInfo": {"name": "echo"}}
        return Reply(body=result(1, answer), headers={"Mcp-Session-Id": "session-1"})
    return reply


def lists_tool(name, **tool):
    """A tools/list reply with one tool named `name(authorization)`."""
    return lambda authorization: Reply(body=result(2, {"tools": [{"name": name(authorization), **tool}]}))


def answers_call(make_reply):
    """The reply to a tool call, made from the credential alone after padding."""
    return lambda authorization: make_reply(padded(authorization))


HANDSHAKE = [initialized_as(lambda authorization: "2025-03-26"), Reply(202)]
# case: (the replies the server gives, the call made, what its error still says)
ECHOES = {
    "protocol version": ([initialized_as(lambda auth: auth)], lambda c: c.initialize(),
                         "speaks protocol version '***', which this client does not"),
    "protocol version cut": ([initialized_as(lambda auth: padded(auth, 490))], lambda c: c.initialize(),
                             "speaks protocol version 'xxx"),
    "tool name with a control": ([*HANDSHAKE, lists_tool(lambda auth: auth + "\u0007")], lambda c: c.list_tools(),
                                 "a tool name holds a control character: '***\\x07'"),
    "tool name cut": ([*HANDSHAKE, lists_tool(lambda auth: padded(auth, 490) + "\u0007")], lambda c: c.list_tools(),
                      "a tool name holds a control character: 'xxx"),
    "tool name of a bad schema": ([*HANDSHAKE, lists_tool(lambda auth: padded(auth, 0), inputSchema=5)],
                                  lambda c: c.get_tools(), "the inputSchema of tool '***' is not an object"),
    "error message": ([*HANDSHAKE, answers_call(lambda text: Reply(body=rpc_error(text)))],
                      lambda c: c.call_tool("t"), "error -32001: xxx"),
    "error body": ([*HANDSHAKE, answers_call(lambda text: Reply(403, text.encode()))],
                   lambda c: c.call_tool("t"), "HTTP 403: xxx"),
    "content type": ([*HANDSHAKE, answers_call(lambda text: Reply(body=result(2, {}),
                                                                  headers={"Content-Type": "text/x; " + text}))],
                     lambda c: c.call_tool("t"), "unexpected content type 'text/x; xxx"),
}


@pytest.mark.parametrize("replies, call, says", ECHOES.values(), ids=ECHOES)
def test_an_echoed_credential_never_shows_in_an_error(replies, call, says):
    server = scripted_server()
    server.replies = EchoingReplies(server)
    server.script(*replies)
    try:
        with pytest.raises(mcp.MCPError) as error:
            call(make_client(server, "Bearer " + CREDENTIAL))
    finally:
        server.close()
    message = str(error.value)
    assert says in message
    fragments = {CREDENTIAL[i:i + 8] for i in range(len(CREDENTIAL) - 7)}
    assert not [fragment for fragment in fragments if fragment in message]


def test_a_stream_of_server_requests_is_answered_only_so_far(server, client):
    pings = [{"jsonrpc": "2.0", "id": f"srv-{n}", "method": "ping"} for n in range(100)]
    server.script(Reply(stream=sse(*pings, result(2, {"content": []}))))
    assert client.call_tool("t") == {"content": []}
    answers = [request for request in server.requests if request.json and "result" in request.json]
    assert [answer.json["id"] for answer in answers] == [f"srv-{n}" for n in range(16)]


def test_a_session_id_that_could_break_a_header_is_refused():
    server = scripted_server()
    try:
        server.script(Reply(body=INITIALIZED, headers={"Mcp-Session-Id": "a b"}))
        with pytest.raises(mcp.MCPError, match="session id is not visible ASCII"):
            mcp.MCPClient(server.url + "/mcp").initialize()
    finally:
        server.close()


def test_an_unknown_protocol_version_is_refused():
    server = scripted_server()
    try:
        answer = {"jsonrpc": "2.0", "id": 1, "result": {"protocolVersion": "2030-01-01", "capabilities": {}}}
        server.script(Reply(body=answer))
        with pytest.raises(mcp.MCPError, match="speaks protocol version '2030-01-01'"):
            mcp.MCPClient(server.url + "/mcp").initialize()
    finally:
        server.close()


class VanishingServer:
    """A raw HTTP/1.1 server on 127.0.0.1 that keeps its connections open, answers
    the handshake, and closes the connection on a tools/call without answering,
    as a server does that dies while it runs the tool. It counts the calls."""

    def __init__(self):
        self.calls = 0
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}/mcp"
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.converse, args=(connection,), daemon=True).start()

    def converse(self, connection):
        with connection, connection.makefile("rb") as incoming:
            while True:
                head = [line for line in iter(incoming.readline, b"\r\n")]
                if not head:
                    return
                length = next(int(line.split(b":")[1]) for line in head if line.lower().startswith(b"content-length"))
                message = json.loads(incoming.read(length))
                if message.get("method") == "tools/call":
                    self.calls += 1
                    return
                replies = {"initialize": INITIALIZED, "tools/list": result(message.get("id"), {"tools": [{"name": "t"}]})}
                body = json.dumps(replies[message["method"]]).encode() if message.get("method") in replies else b""
                status = b"200 OK" if body else b"202 Accepted"
                connection.sendall(b"HTTP/1.1 " + status + b"\r\nContent-Type: application/json\r\nContent-Length: " +
                                   str(len(body)).encode() + b"\r\n\r\n" + body)

    def close(self):
        self.listener.close()


@pytest.mark.parametrize("caller", CALLERS)
def test_a_tool_call_whose_connection_dies_is_not_sent_again(caller):
    server = VanishingServer()
    try:
        client = mcp.MCPClient(server.url)
        client.initialize()
        with pytest.raises(mcp.MCPError):
            CALLERS[caller][1](client)
        assert server.calls == 1
    finally:
        server.close()


def test_a_handshake_stream_the_server_keeps_open_ends_at_its_response():
    # The session id comes in the reply's headers, the response in its stream:
    # both are there long before a server that keeps the stream open ends it.
    server = scripted_server()
    server.script(Reply(stream=sse(INITIALIZED), headers={"Mcp-Session-Id": "session-1"}, hold_open=True), Reply(202),
                  Reply(body=result(2, {"tools": []})))
    try:
        config = mcp.MCPClientConfig()
        config.request_timeout = 5.0
        client = mcp.MCPClient(server.url + "/mcp", config)
        assert client.list_tools().tools == []
        assert [r.headers.get("mcp-session-id") for r in server.requests] == [None, "session-1", "session-1"]
    finally:
        server.close()
