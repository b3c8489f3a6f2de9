"""SchemaProvider over a WebSocket: the same replies as over HTTP, its three limits
at their exact bounds, refused upgrades, a hostile peer, reuse and TLS."""

import asyncio
import json
import locale
import random
import re
import socket
import threading
import time

import pytest
from http_server import Reply
from http_wire import DIALECTS, KEY, TEXT, TEXT_PIECES
from ws_server import DeafPeer, WsServer, frame, refusal

from tovaline_engine import _tovaline as tv

RESPONSES = DIALECTS[1]
HI = tv.CompletionParams(messages=[tv.ChatMessage("system", "Be brief."), tv.ChatMessage("user", "hi")], model="m-1")
DEFAULT_LIMIT = 16777216


def provider(base_url, schema="openai-responses", **options):
    options.setdefault("timeout_seconds", 5)
    return tv.SchemaProvider(schema, api_key=KEY, base_url_override=base_url, allow_insecure_loopback=True, **options)


def ws_provider(ws_server, **options):
    return provider(ws_server.base_url, use_websocket=True, **options)


def call(p, streamed, params=HI):
    """(result, chunks) of one call, whole or streamed."""
    if not streamed:
        return p.complete(params), []
    chunks = []
    return p.complete_stream(params, chunks.append), chunks


def summary(result):
    m = result.message
    calls = [(c.id, c.name, c.arguments) for c in m.tool_calls]
    u = result.usage
    return m.role, m.content, calls, result.stop_reason, (u.prompt_tokens, u.completion_tokens, u.total_tokens)


def delta(size):
    """A text-delta event whose JSON text is exactly `size` bytes."""
    empty = json.dumps({"type": "response.output_text.delta", "delta": ""})
    return json.dumps({"type": "response.output_text.delta", "delta": "x" * (size - len(empty))})


COMPLETED = {"type": "response.completed", "response": RESPONSES.text_reply()}


# --- The same replies as over HTTP ------------------------------------------

@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize("reply", ["text", "tool"])
def test_replies_equal_those_over_http(model_server, ws_server, reply, streamed):
    events = RESPONSES.text_events() if reply == "text" else RESPONSES.tool_events()
    # One script: the HTTP service streams these events, or answers with the response the last one carries.
    model_server.script(Reply(stream=RESPONSES.text_stream() if reply == "text" else RESPONSES.tool_stream())
                        if streamed else Reply(body=events[-1]["response"]))
    ws_server.script(events)

    over_http = call(provider(model_server.url), streamed)
    over_ws = call(ws_provider(ws_server), streamed)
    assert summary(over_ws[0]) == summary(over_http[0])
    assert over_ws[1] == over_http[1]
    if reply == "text":
        assert over_ws[0].message.content == TEXT

    # The message is the request body under its type; the key only in the handshake.
    sent = dict(model_server.requests[0].json)
    sent.pop("stream", None)
    assert ws_server.requests == [{"type": "response.create", **sent}]
    path, headers = ws_server.handshakes[0]
    assert path == "/responses"
    assert headers["authorization"] == "Bearer " + KEY
    assert KEY not in path


def test_connection_is_reused_across_calls(ws_server):
    ws_server.script(RESPONSES.text_events(), RESPONSES.text_events(), RESPONSES.text_events())
    p = ws_provider(ws_server)
    for streamed in (False, True, False):
        assert call(p, streamed)[0].message.content == TEXT
    assert ws_server.connections == 1
    assert len(ws_server.requests) == 3


def test_concurrent_calls_each_get_a_connection_of_their_own(ws_server):
    calls = 8
    ws_server.script(*[RESPONSES.text_events()] * calls)
    p = ws_provider(ws_server)
    results = []
    threads = [threading.Thread(target=lambda: results.append(call(p, True))) for _ in range(calls)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(10)
    assert [(r.message.content, chunks) for r, chunks in results] == [(TEXT, TEXT_PIECES)] * calls
    assert 1 <= ws_server.connections <= calls


def test_connection_the_server_closed_while_idle_is_replaced(ws_server):
    def close(connection):
        connection.socket.sendall(frame(0x8, (1001).to_bytes(2, "big")))
        connection.socket.shutdown(socket.SHUT_RDWR)

    ws_server.script(RESPONSES.text_events() + [close], RESPONSES.text_events())
    p = ws_provider(ws_server)
    assert p.complete(HI).message.content == TEXT
    time.sleep(0.1)  # lets the close arrive; the next call must not send into it
    assert p.complete(HI).message.content == TEXT
    assert ws_server.connections == 2


STALE = json.dumps({"type": "response.output_text.delta", "delta": "STALE"}).encode()


@pytest.mark.parametrize(
    "trailer",
    [frame(0x1, STALE), frame(0x1, STALE, fin=False), frame(0x8, (1000).to_bytes(2, "big"))],
    ids=["whole message", "first fragment", "close"],
)
def test_bytes_sent_after_a_complete_reply_never_reach_the_next_call(ws_server, trailer):
    # In the same write as the reply, so that they arrive with its last message.
    reply = b"".join(frame(0x1, json.dumps(event).encode()) for event in RESPONSES.text_events())
    ws_server.script([reply + trailer], RESPONSES.text_events())
    p = ws_provider(ws_server)
    for _ in range(2):
        result, chunks = call(p, True)
        assert (result.message.content, chunks) == (TEXT, TEXT_PIECES)
    assert ws_server.connections == 2


def test_stops_stay_with_their_own_runs(ws_server):
    # Awaitable runs share one provider and its few idle connections; half of
    # them are stopped, some at a random moment, some the instant the server
    # has sent their whole reply. A stop closes only its own run's connection:
    # no run that nobody stopped fails.
    runs = 200
    rng = random.Random(52)
    stopped_after_reply = set(range(0, runs, 4))
    stopped_at_random = set(range(1, runs, 4))
    tokens = [tv.CancelToken() for _ in range(runs)]
    ws_server.script(*[RESPONSES.text_events()] * runs)

    def on_replied(request):
        index = int(re.search(r"run (\d+)", json.dumps(request)).group(1))
        if index in stopped_after_reply:
            tokens[index].cancel()

    ws_server.on_replied = on_replied
    engine = tv.GraphEngine.compile(
        {"channels": {"messages": {"reducer": "append", "default": []}}, "nodes": {"agent": {"type": "llm_call"}},
         "edges": [{"from": "__start__", "to": "agent"}, {"from": "agent", "to": "__end__"}]},
        tv.NodeContext(provider=ws_provider(ws_server), model="m-1"))

    async def run(index):
        config = tv.RunConfig(thread_id=f"t{index}", input={"messages": [{"role": "user", "content": f"run {index}"}]})
        config.cancel_token = tokens[index]
        if index in stopped_at_random:
            asyncio.get_running_loop().call_later(rng.uniform(0, 0.05), tokens[index].cancel)
        return await engine.run_async(config)

    async def all_runs():
        return await asyncio.gather(*[run(index) for index in range(runs)], return_exceptions=True)

    outcomes = asyncio.run(all_runs())
    never_stopped = set(range(runs)) - stopped_after_reply - stopped_at_random
    failed = {index: str(outcomes[index]) for index in never_stopped if isinstance(outcomes[index], BaseException)}
    assert failed == {}
    assert all(outcomes[index].output["messages"][-1]["content"] == TEXT for index in never_stopped)


# --- Which dialects and endpoints -------------------------------------------

@pytest.mark.parametrize("schema", ["openai", "claude", "gemini"])
def test_dialect_without_a_websocket_mode_is_refused(schema):
    with pytest.raises(ValueError, match=f"use_websocket: the {schema} dialect has no WebSocket transport"):
        tv.SchemaProvider(schema, use_websocket=True)


def test_schema_file_of_the_responses_dialect_speaks_it(ws_server, tmp_path):
    schema = tmp_path / "gateway.json"
    schema.write_text(json.dumps({"dialect": "openai-responses", "base_url": ws_server.base_url + "/v1",
                                  "stream_path": "/realtime-responses", "headers": {"X-Team": "research"}}))
    ws_server.script(RESPONSES.text_events())
    p = tv.SchemaProvider(str(schema), api_key=KEY, allow_insecure_loopback=True, use_websocket=True)
    assert p.complete(HI).message.content == TEXT
    path, headers = ws_server.handshakes[0]
    assert (path, headers["x-team"]) == ("/v1/realtime-responses", "research")


@pytest.mark.parametrize(
    "url, loopback",
    [("http://example.com", True), ("http://127.0.0.1:9", False), ("ws://127.0.0.1:9", True)],
)
def test_plain_websocket_only_to_loopback_when_allowed(url, loopback):
    with pytest.raises(ValueError, match="base_url"):
        tv.SchemaProvider("openai-responses", base_url_override=url, allow_insecure_loopback=loopback,
                          use_websocket=True)


# --- The three limits, at their bounds ---------------------------------------

def test_handshake_limit_is_exact(ws_server):
    ws_server.handshake_padding = 300
    ws_server.script(RESPONSES.text_events(), RESPONSES.text_events(), RESPONSES.text_events())
    ws_provider(ws_server).complete(HI)
    head = ws_server.head_sizes[0]

    assert ws_provider(ws_server, ws_max_handshake_bytes=head).complete(HI).message.content == TEXT
    with pytest.raises(RuntimeError, match=f"WebSocket handshake reply exceeds ws_max_handshake_bytes \\({head - 1} bytes\\)"):
        ws_provider(ws_server, ws_max_handshake_bytes=head - 1).complete(HI)


def test_handshake_larger_than_the_librarys_own_limit_is_accepted(ws_server):
    ws_server.handshake_padding = 20000
    ws_server.script(RESPONSES.text_events())
    assert ws_provider(ws_server).complete(HI).message.content == TEXT


@pytest.mark.parametrize("limit", ["ws_max_frame_payload_bytes", "ws_max_message_payload_bytes"])
def test_frame_and_message_limits_are_exact(ws_server, limit):
    size = 1000
    message = delta(size).encode()
    if limit == "ws_max_frame_payload_bytes":
        raw = frame(0x1, message)
    else:  # ten fragments of 100 bytes
        pieces = [message[i:i + 100] for i in range(0, size, 100)]
        raw = b"".join(frame(0x0 if i else 0x1, piece, fin=i == 9) for i, piece in enumerate(pieces))
    text = json.loads(message)["delta"]

    ws_server.script([raw, COMPLETED], [raw, COMPLETED])
    assert ws_provider(ws_server, **{limit: size}).complete(HI).message.content == text
    with pytest.raises(RuntimeError, match=f"{limit} \\({size - 1} bytes\\)"):
        ws_provider(ws_server, **{limit: size - 1}).complete(HI)


def test_frames_are_bounded_one_by_one(ws_server):
    message = delta(1000).encode()
    raw = b"".join(frame(0x0 if i else 0x1, message[i:i + 100], fin=i == 900) for i in range(0, 1000, 100))
    ws_server.script([raw, COMPLETED])
    p = ws_provider(ws_server, ws_max_frame_payload_bytes=len(json.dumps(COMPLETED)))
    assert p.complete(HI).message.content == json.loads(message)["delta"]


def test_total_reply_bound_holds_over_many_messages(ws_server):
    ws_server.script([delta(500)] * 10 + [COMPLETED])
    with pytest.raises(RuntimeError, match="WebSocket reply exceeds 4000 bytes"):
        ws_provider(ws_server, max_stream_response_bytes=4000).complete(HI)


# --- Refused upgrades -------------------------------------------------------

def test_refused_upgrade_carries_status_and_server_text(ws_server):
    ws_server.refusals.append(refusal(401, {"error": {"message": "Incorrect API key " + KEY}}))
    with pytest.raises(RuntimeError) as info:
        ws_provider(ws_server).complete(HI)
    assert str(info.value) == "openai-responses: HTTP 401: Incorrect API key ***"


def test_rate_limited_upgrade_is_retried_by_the_rate_limited_provider(ws_server):
    ws_server.refusals.append(refusal(429, {"error": {"message": "slow down"}}, [("Retry-After", "0")]))
    ws_server.script(RESPONSES.text_events())
    wrapped = tv.RateLimitedProvider(ws_provider(ws_server), max_retries=2, default_wait_seconds=0)
    assert wrapped.complete(HI).message.content == TEXT
    assert len(ws_server.handshakes) == 2


# --- A hostile peer: every call ends with a clear error within its timeout ---

def ping_flood(connection):
    ping = frame(0x9, b"are you there")
    try:
        for _ in range(200000):
            connection.socket.sendall(ping * 50)
    except OSError:
        pass


HOSTILE = [
    ("oversized frame header", [frame(0x1, b"")[:1] + bytes([127]) + (1 << 40).to_bytes(8, "big")],
     "WebSocket frame exceeds ws_max_frame_payload_bytes \\(16777216 bytes\\)"),
    ("fragmented oversized message", [frame(0x1, b"x" * 60000, fin=False)] + [frame(0x0, b"x" * 60000, fin=False)] * 300,
     "WebSocket message exceeds ws_max_message_payload_bytes \\(16777216 bytes\\)"),
    ("invalid UTF-8", [frame(0x1, b'{"type":"\xff\xfe"}')], "WebSocket server sent text that is not valid UTF-8"),
    ("close mid-message", [frame(0x1, b'{"type":', fin=False), frame(0x8, (1011).to_bytes(2, "big") + b"bad key " + KEY.encode())],
     "openai-responses: WebSocket closed by the server \\(code 1011\\): bad key \\*\\*\\*$"),
    ("not JSON", ["<html>"], "malformed JSON"),
    ("error event", [{"type": "error", "error": {"message": "quota for " + KEY}}], "stream error: quota for \\*\\*\\*$"),
    ("reply ends early", [RESPONSES.text_events()[1], frame(0x8, (1000).to_bytes(2, "big"))],
     "WebSocket closed by the server \\(code 1000\\)"),
    ("ping flood", [ping_flood], "timed out after 1000 ms|sent no reply data for 1000 ms"),
    ("never answers", ["stall"], "timed out after 1000 ms|sent no reply data for 1000 ms"),
]


@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize("steps, expected", [case[1:] for case in HOSTILE], ids=[case[0] for case in HOSTILE])
def test_hostile_peer(ws_server, steps, expected, streamed):
    ws_server.script([ws_server.stall if step == "stall" else step for step in steps])
    p = ws_provider(ws_server, timeout_seconds=1)
    started = time.monotonic()
    with pytest.raises(RuntimeError, match=expected) as info:
        call(p, streamed)
    assert KEY not in str(info.value)
    assert time.monotonic() - started < 10


def masked(opcode, payload):
    """A frame masked as only a client may send it."""
    key = b"\x01\x02\x03\x04"
    return bytes([0x80 | opcode, 0x80 | len(payload)]) + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def with_first_byte(raw, bits):
    return bytes([raw[0] | bits]) + raw[1:]


BREACHES = [
    ("invalid UTF-8", frame(0x1, b'{"type":"\xff\xfe"}'), "WebSocket server sent text that is not valid UTF-8"),
    ("masked server frame", masked(0x1, b"{}"), "broke the protocol while reading the reply"),
    ("reserved data opcode", frame(0x3, b"{}"), "broke the protocol while reading the reply"),
    ("reserved control opcode", frame(0xB, b""), "broke the protocol while reading the reply"),
    ("RSV1", with_first_byte(frame(0x1, b"{}"), 0x40), "broke the protocol while reading the reply"),
    ("RSV2", with_first_byte(frame(0x1, b"{}"), 0x20), "broke the protocol while reading the reply"),
    ("RSV3", with_first_byte(frame(0x1, b"{}"), 0x10), "broke the protocol while reading the reply"),
    ("stray continuation", frame(0x0, b"{}"), "broke the protocol while reading the reply"),
]


@pytest.mark.parametrize("reply, expected", [case[1:] for case in BREACHES], ids=[case[0] for case in BREACHES])
def test_protocol_breach_fails_at_once_although_the_peer_keeps_the_socket(reply, expected):
    # The peer never closes its side: a client that waited for it would time out instead.
    peer = DeafPeer(reply)
    try:
        p = provider(peer.base_url, use_websocket=True, timeout_seconds=30)
        with pytest.raises(RuntimeError, match=expected) as info:
            p.complete(HI)
        assert "timed out" not in str(info.value)
    finally:
        peer.close()


@pytest.mark.parametrize(
    "selected, expected",
    [
        (("Sec-WebSocket-Extensions", "permessage-deflate; client_max_window_bits"), "extension 'permessage-deflate'"),
        (("Sec-WebSocket-Extensions", "x-offered, x-other"), "extension 'x-other'"),
        (("Sec-WebSocket-Protocol", "chat"), "subprotocol 'chat'"),
        (("Sec-WebSocket-Protocol", "v2.offered"), "subprotocol 'v2.offered'"),
    ],
)
def test_upgrade_selecting_what_was_not_offered_is_refused(ws_server, tmp_path, selected, expected):
    # Offers one extension and one subprotocol through the schema's headers; neither reply selects only those.
    schema = tmp_path / "gateway.json"
    schema.write_text(json.dumps({"dialect": "openai-responses", "base_url": ws_server.base_url,
                                  "headers": {"Sec-WebSocket-Extensions": "x-offered",
                                              "Sec-WebSocket-Protocol": "v1.offered"}}))
    ws_server.reply_headers.append(selected)
    ws_server.script(RESPONSES.text_events())
    p = tv.SchemaProvider(str(schema), api_key=KEY, allow_insecure_loopback=True, use_websocket=True)
    with pytest.raises(RuntimeError, match=f"WebSocket server selected {expected}, which the client did not offer"):
        p.complete(HI)
    assert ws_server.requests == []


def test_upgrade_headers_are_read_whatever_their_case_under_any_process_locale(ws_server, process_locale):
    # In Turkish, the C library's lower case of "I" is not "i".
    process_locale(locale.LC_CTYPE, "tr_TR")
    ws_server.reply_headers.append(("SEC-WEBSOCKET-EXTENSIONS", "x-other"))
    ws_server.script(RESPONSES.text_events())
    with pytest.raises(RuntimeError, match="WebSocket server selected extension 'x-other', which the client did not offer"):
        ws_provider(ws_server).complete(HI)
    assert ws_server.requests == []


def test_upgrade_selecting_what_was_offered_is_accepted(ws_server, tmp_path):
    schema = tmp_path / "gateway.json"
    schema.write_text(json.dumps({"dialect": "openai-responses", "base_url": ws_server.base_url,
                                  "headers": {"Sec-WebSocket-Protocol": "v1.offered, v2.offered"}}))
    ws_server.reply_headers.append(("Sec-WebSocket-Protocol", "v2.offered"))
    ws_server.script(RESPONSES.text_events())
    p = tv.SchemaProvider(str(schema), api_key=KEY, allow_insecure_loopback=True, use_websocket=True)
    assert p.complete(HI).message.content == TEXT


@pytest.mark.parametrize(
    "answer, expected",
    [
        (None, "timed out after 1000 ms"),
        (b"SSH-2.0-OpenSSH_9.2\r\n\r\n", "malformed handshake reply"),
        (b"", "connection lost while completing the handshake"),
    ],
    ids=["silent", "not HTTP", "hangs up"],
)
def test_server_that_never_completes_the_handshake(answer, expected):
    listener = socket.create_server(("127.0.0.1", 0))
    held = []

    def accept():
        connection, _ = listener.accept()
        held.append(connection)
        connection.recv(65536)
        if answer is not None:
            connection.sendall(answer)
            connection.close()

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    try:
        p = provider(f"http://127.0.0.1:{listener.getsockname()[1]}", use_websocket=True, timeout_seconds=1)
        with pytest.raises(RuntimeError, match=expected):
            p.complete(HI)
    finally:
        thread.join(5)
        for connection in held:
            connection.close()
        listener.close()


def test_oversized_handshake(ws_server):
    ws_server.handshake_padding = 70000
    with pytest.raises(RuntimeError, match="ws_max_handshake_bytes \\(65536 bytes\\)"):
        ws_provider(ws_server).complete(HI)


def test_chunk_callback_error_ends_the_call_and_comes_back(ws_server):
    ws_server.script(RESPONSES.text_events(), RESPONSES.text_events())
    p = ws_provider(ws_server)

    def on_chunk(chunk):
        raise ValueError("listener failed")

    with pytest.raises(ValueError, match="listener failed"):
        p.complete_stream(HI, on_chunk)
    # The connection left mid-reply is not reused for the next call.
    assert p.complete(HI).message.content == TEXT
    assert ws_server.connections == 2


@pytest.mark.parametrize("trusted", [False, True], ids=["self-signed", "trusted"])
def test_tls_peer_is_always_verified(self_signed_tls, tmp_path, monkeypatch, trusted):
    if trusted:  # the certificate made a trusted root for this test
        monkeypatch.setenv("SSL_CERT_FILE", str(tmp_path / "cert.pem"))
    server = WsServer(self_signed_tls)
    try:
        server.script(RESPONSES.text_events(), RESPONSES.text_events())
        p = tv.SchemaProvider("openai-responses", api_key=KEY, base_url_override=server.base_url, use_websocket=True)
        if trusted:
            for streamed in (False, True):
                assert call(p, streamed)[0].message.content == TEXT
            assert server.connections == 1
        else:
            with pytest.raises(RuntimeError, match="WebSocket TLS certificate verification failed"):
                p.complete(HI)
            assert server.requests == []
    finally:
        server.close()
