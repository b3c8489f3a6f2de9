"""HTTP providers against a local service: event-stream parsing throughput and
the per-request overhead of a whole reply over a reused connection.

The service runs in a child process (so it never competes for this process's
interpreter lock) and answers from canned bytes, so the figures are the
client's: libcurl, the event-stream parser, the dialect's JSON handling and the
binding.
"""

import json
import socket
import subprocess
import sys
import time

STREAM_EVENTS = 20000
REQUESTS = 2000

REPLY = json.dumps({
    "choices": [{"index": 0, "message": {"role": "assistant", "content": "ok"}, "finish_reason": "stop"}],
    "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2},
}).encode()


def _stream_body():
    piece = "lorem ipsum dolor sit amet, consectetur adipiscing elit "  # ~56 bytes of text per event
    event = ("data: " + json.dumps({"choices": [{"index": 0, "delta": {"content": piece}}]}) + "\n\n").encode()
    return event * STREAM_EVENTS + b"data: [DONE]\n\n"


def serve_keep_alive(listener, answer):
    """Serves HTTP/1.1 keep-alive connections on `listener` forever: each request
    is read whole and answered with the bytes `answer(request_line)` gives."""
    import threading

    def handle(conn):
        buffer = b""
        with conn:
            while True:
                while b"\r\n\r\n" not in buffer:
                    data = conn.recv(65536)
                    if not data:
                        return
                    buffer += data
                head, buffer = buffer.split(b"\r\n\r\n", 1)
                length = 0
                for line in head.split(b"\r\n"):
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":")[1])
                while len(buffer) < length:
                    buffer += conn.recv(65536)
                buffer = buffer[length:]
                conn.sendall(answer(head.split(b"\r\n")[0]))

    while True:
        conn, _ = listener.accept()
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


def _serve(port_out):
    """Child process: a keep-alive HTTP/1.1 server with two canned answers."""
    stream = _stream_body()
    whole = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (len(REPLY), REPLY)
    streamed = b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: %d\r\n\r\n%s" % (len(stream), stream)

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    port_out.write(f"{listener.getsockname()[1]}\n")
    port_out.flush()
    serve_keep_alive(listener, lambda request_line: streamed if b"stream" in request_line else whole)


CALLBACKS = (("no chunk callback", None), ("Python chunk callback", lambda chunk: None))


def seconds_per_stream(provider, params, callback, rounds=5):
    """Mean seconds of one streamed call, over a connection warmed first."""
    provider.complete_stream(params, callback)
    started = time.perf_counter()
    for _ in range(rounds):
        provider.complete_stream(params, callback)
    return (time.perf_counter() - started) / rounds


def run():
    from tovaline_engine import _tovaline as tv

    server = subprocess.Popen([sys.executable, __file__, "serve"], stdout=subprocess.PIPE, text=True)
    try:
        url = f"http://127.0.0.1:{server.stdout.readline().strip()}"
        stream_bytes = len(_stream_body())
        rows = []

        # The stream path differs only so the canned server can tell the two apart.
        schema = {"dialect": "openai", "base_url": url, "stream_path": "/stream"}
        import os
        import tempfile

        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
            json.dump(schema, f)
        try:
            provider = tv.SchemaProvider(f.name, allow_insecure_loopback=True)
        finally:
            os.unlink(f.name)
        params = tv.CompletionParams(model="m", messages=[tv.ChatMessage("user", "hi")])

        for label, callback in CALLBACKS:
            seconds = seconds_per_stream(provider, params, callback)
            rows.append((f"http: event stream, {label}", stream_bytes / seconds / 1e6, "MB/s"))
            rows.append((f"http: event stream, {label}", STREAM_EVENTS / seconds / 1e3, "k events/s"))

        provider.complete(params)
        started = time.perf_counter()
        for _ in range(REQUESTS):
            provider.complete(params)
        rows.append(("http: whole reply per request (keep-alive)", (time.perf_counter() - started) / REQUESTS * 1e6, "us"))
        return rows
    finally:
        server.kill()
        server.wait()


if __name__ == "__main__" and sys.argv[1:] == ["serve"]:
    _serve(sys.stdout)
