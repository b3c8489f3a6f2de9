"""How the HTTP providers fail: error statuses, malformed replies, limits,
stalls, rate limits, redirects, and never a key in a message."""

import threading
import time

import pytest
from http_server import ModelServer, Reply, sse
from http_wire import DIALECTS, KEY, TEXT, TEXT_PIECES

from tovaline_engine import _tovaline as tv

HI = [{"role": "user", "content": "hi"}]


def provider(server, schema="openai", **options):
    return tv.SchemaProvider(schema, api_key=KEY, base_url_override=server.url, allow_insecure_loopback=True, **options)


def stream(p, params=None):
    chunks = []
    return p.complete_stream(params or tv.CompletionParams(messages=[tv.ChatMessage("user", "hi")]), chunks.append), chunks


@pytest.fixture(params=["blocking", "awaited"])
def call(request, internals):
    """Calls a provider once, whole or streamed: blocking on this thread, or
    awaited as a run awaits it (the exchange then runs on the engine's I/O
    thread), so that each failure is shown to come out the same both ways."""

    def call(p, streamed=False, params=None):
        params = params or tv.CompletionParams(messages=[tv.ChatMessage("user", "hi")])
        if request.param == "awaited":
            return internals.await_completion(p, params, streamed)
        if streamed:  # the reply's text and its pieces, as the awaited call gives them
            result, chunks = stream(p, params)
            return result.message.content, chunks
        return p.complete(params)

    return call


@pytest.mark.parametrize(
    "schema, status, body, expected",
    [
        ("openai", 401, {"error": {"message": "Incorrect API key", "type": "invalid_request_error"}}, "HTTP 401: Incorrect API key"),
        ("openai-responses", 400, {"error": {"message": "bad input"}}, "HTTP 400: bad input"),
        ("claude", 529, {"type": "error", "error": {"type": "overloaded_error", "message": "Overloaded"}}, "HTTP 529: Overloaded"),
        ("gemini", 404, {"error": {"code": 404, "message": "model not found", "status": "NOT_FOUND"}}, "HTTP 404: model not found"),
        ("openai", 502, b"<html>bad gateway</html>", "HTTP 502: <html>bad gateway</html>"),
    ],
)
@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "streamed"])
def test_error_status_carries_status_and_server_text(model_server, call, schema, status, body, expected, streamed):
    model_server.script(Reply(status, body))
    p = provider(model_server, schema)
    with pytest.raises(RuntimeError, match=expected) as info:
        call(p, streamed)
    assert str(info.value).startswith(schema + ": ")
    assert KEY not in str(info.value)


def test_key_echoed_by_the_server_is_redacted(model_server, call):
    model_server.script(Reply(401, {"error": {"message": f"key {KEY} is revoked"}}))
    with pytest.raises(RuntimeError) as info:
        call(provider(model_server))
    assert KEY not in str(info.value)
    assert "key *** is revoked" in str(info.value)


@pytest.mark.parametrize("dialect", DIALECTS, ids=lambda d: d.schema)
def test_malformed_json(model_server, call, dialect):
    model_server.script(Reply(200, b"{not json"), Reply(stream=[b"data: {not json\n\n"]))
    p = provider(model_server, dialect.schema)
    with pytest.raises(RuntimeError, match="malformed JSON"):
        call(p)
    with pytest.raises(RuntimeError, match="malformed JSON"):
        call(p, streamed=True)


@pytest.mark.parametrize("dialect", DIALECTS[:3], ids=lambda d: d.schema)
def test_stream_that_ends_before_it_says_done(model_server, dialect):
    model_server.script(Reply(stream=dialect.text_stream()[:-1]))
    with pytest.raises(RuntimeError, match="stream ended before"):
        stream(provider(model_server, dialect.schema))


# A gemini stream ends with its connection: only the bytes of an unfinished
# event tell a cut reply from a short whole one (the text before the cut would
# come back with no stop reason and no usage).
@pytest.mark.parametrize("end_last_event, cut", [
    (lambda last: last[:len(last) // 2], True),
    (lambda last: last[:-1], True),
    (lambda last: last, False),
    (lambda last: last + b": keep-alive\n", False),
], ids=["inside its data", "before its blank line", "on the boundary", "after a trailing comment"])
def test_gemini_stream_cut_inside_an_event(model_server, end_last_event, cut, call):
    events = DIALECTS[3].text_stream()
    model_server.script(Reply(stream=events[:-1] + [end_last_event(events[-1])]))
    p = provider(model_server, "gemini")
    if cut:
        with pytest.raises(RuntimeError, match=r"^gemini: stream ended inside an event \(the reply is incomplete\)$"):
            call(p, streamed=True)
    else:
        assert call(p, streamed=True) == (TEXT, TEXT_PIECES)


def test_stream_line_over_limit(model_server, call):
    model_server.script(Reply(stream=sse({"choices": [{"delta": {"content": "x" * 500}}]}, "[DONE]")))
    with pytest.raises(RuntimeError, match="exceeds 256 bytes"):
        call(provider(model_server, max_stream_line_bytes=256), streamed=True)


@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "streamed"])
def test_response_over_limit(model_server, call, streamed):
    big = {"choices": [{"message": {"content": "x" * 5000}, "finish_reason": "stop"}]}
    pieces = sse(*[{"choices": [{"delta": {"content": "x" * 100}}]}] * 60, "[DONE]")
    model_server.script(Reply(stream=pieces) if streamed else Reply(body=big))
    with pytest.raises(RuntimeError, match="exceeds 4000 bytes"):
        call(provider(model_server, max_stream_response_bytes=4000), streamed)


@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "streamed"])
def test_stalled_server_times_out(model_server, call, streamed):
    model_server.script(Reply(stall=model_server.release))
    p = provider(model_server, timeout_seconds=1)
    started = time.monotonic()
    with pytest.raises(RuntimeError, match="timed out after 1000 ms" if not streamed else "sent nothing for 1000 ms"):
        call(p, streamed)
    assert time.monotonic() - started < 10  # bounded: the server would wait 30 s


def test_a_status_line_sent_a_byte_at_a_time_keeps_a_streamed_call_alive(model_server, call):
    # Never silent for long, though the line alone takes longer than the idle timeout.
    dialect = DIALECTS[0]
    model_server.script(Reply(stream=dialect.text_stream(), head_pace=0.1))
    assert call(provider(model_server, timeout_seconds=1), streamed=True) == (TEXT, TEXT_PIECES)


def test_per_call_timeout_overrides_the_configured_one(model_server):
    model_server.script(Reply(stall=model_server.release))
    with pytest.raises(RuntimeError, match="timed out after 1000 ms"):
        provider(model_server, timeout_seconds=60).complete(tv.CompletionParams(messages=[tv.ChatMessage("user", "hi")], timeout_seconds=1))


def test_rate_limit_is_the_engine_rate_limit_error(model_server, call):
    model_server.script(Reply(429, {"error": {"message": "slow down"}}, headers={"Retry-After": "3"}))
    with pytest.raises(RuntimeError, match="HTTP 429: slow down"):
        call(provider(model_server))


@pytest.mark.parametrize("header", [{"Retry-After": "0"}, {"retry-after-ms": "5"}, {}])
def test_rate_limited_provider_retries_a_429(model_server, header):
    model_server.script(Reply(429, {"error": {"message": "slow down"}}, headers=header), Reply(body=DIALECTS[0].text_reply()))
    wrapped = tv.RateLimitedProvider(provider(model_server), max_retries=2, default_wait_seconds=0)
    assert wrapped.complete(HI).message.content == "Sunny, 21C."
    assert len(model_server.requests) == 2


def test_redirect_is_not_followed(model_server):
    elsewhere = ModelServer()
    try:
        model_server.script(Reply(307, b"", headers={"Location": elsewhere.url + "/chat/completions"}))
        with pytest.raises(RuntimeError, match="HTTP 307"):
            provider(model_server).complete(HI)
        assert elsewhere.requests == []
    finally:
        elsewhere.close()


@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "streamed"])
def test_interpreter_lock_is_released_during_the_call(model_server, streamed):
    # The service is a Python thread: it can read the request and answer only
    # while the calling thread waits inside the provider without the lock.
    # Holding it would stall the call into its timeout.
    dialect = DIALECTS[0]
    model_server.script(Reply(stream=dialect.text_stream()) if streamed else Reply(body=dialect.text_reply()))
    p = provider(model_server, timeout_seconds=5)
    result = stream(p)[0] if streamed else p.complete(HI)
    assert result.message.content == "Sunny, 21C."
    assert threading.active_count() >= 2


def test_tls_peer_is_always_verified(model_server, self_signed_tls):
    # A service with a self-signed certificate is refused: there is no way to
    # turn verification off.
    model_server.httpd.socket = self_signed_tls.wrap_socket(model_server.httpd.socket, server_side=True)
    https_url = model_server.url.replace("http://", "https://")
    with pytest.raises(RuntimeError, match="HTTP request failed: .*certificate"):
        tv.SchemaProvider("openai", api_key=KEY, base_url_override=https_url).complete(HI)
    assert model_server.requests == []


def test_chunk_callback_error_ends_the_stream_and_comes_back(model_server):
    model_server.script(Reply(stream=DIALECTS[0].text_stream()))
    seen = []

    def on_chunk(chunk):
        seen.append(chunk)
        raise ValueError("listener failed")

    with pytest.raises(ValueError, match="listener failed"):
        provider(model_server).complete_stream(tv.CompletionParams(messages=[tv.ChatMessage("user", "hi")]), on_chunk)
    assert seen == ["Sunny"]
