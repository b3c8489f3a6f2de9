"""The same streamed reply of 10,000 events from an openai-responses service, over
a WebSocket and over HTTP, side by side.

The service runs in a child process and sends canned bytes (the event stream
over HTTP, ready-made frames after the WebSocket handshake), so the figures are
the client's: the transport, the event decoding and the binding.
"""

import json
import socket
import subprocess
import sys
import threading

EVENTS = 10000
PIECE = "lorem ipsum dolor sit amet, consectetur adipiscing elit "  # ~56 bytes of text per event


def _events():
    delta = {"type": "response.output_text.delta", "delta": PIECE}
    reply = {"id": "r", "status": "completed", "output": [], "usage": {"input_tokens": 1, "output_tokens": 1}}
    return [delta] * EVENTS + [{"type": "response.completed", "response": reply}]


def _sse_reply():
    body = b"".join(f"event: {e['type']}\ndata: {json.dumps(e)}\n\n".encode() for e in _events())
    return b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)


def _frames():
    out = []
    for event in _events():
        payload = json.dumps(event).encode()
        size = len(payload)
        head = bytes([0x81, size]) if size < 126 else bytes([0x81, 126]) + size.to_bytes(2, "big")
        out.append(head + payload)
    return b"".join(out)


def _serve(out):
    """Child process: an HTTP server and a WebSocket server with one canned reply each."""
    from bench_http import serve_keep_alive
    from websockets.exceptions import ConnectionClosed
    from websockets.sync.server import serve

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    reply, frames = _sse_reply(), _frames()

    def on_connection(connection):
        try:
            for _ in connection:  # each request message gets the whole reply
                connection.socket.sendall(frames)
        except ConnectionClosed:  # the benchmark ended
            pass

    ws = serve(on_connection, "127.0.0.1", 0, compression=None, ping_interval=None)
    out.write(f"{listener.getsockname()[1]} {ws.socket.getsockname()[1]}\n")
    out.flush()
    threading.Thread(target=ws.serve_forever, daemon=True).start()
    serve_keep_alive(listener, lambda request_line: reply)


def run():
    from bench_http import CALLBACKS, seconds_per_stream
    from tovaline_engine import _tovaline as tv

    server = subprocess.Popen([sys.executable, __file__, "serve"], stdout=subprocess.PIPE, text=True)
    try:
        http_port, ws_port = server.stdout.readline().split()
        params = tv.CompletionParams(model="m", messages=[tv.ChatMessage("user", "hi")])
        rows = []
        for transport, port, websocket in (("WebSocket", ws_port, True), ("HTTP", http_port, False)):
            provider = tv.SchemaProvider("openai-responses", base_url_override=f"http://127.0.0.1:{port}",
                                         allow_insecure_loopback=True, use_websocket=websocket)
            for label, callback in CALLBACKS:
                seconds = seconds_per_stream(provider, params, callback)
                rows.append((f"{EVENTS} streamed events over {transport}, {label}", seconds * 1e3, "ms"))
        return rows
    finally:
        server.kill()
        server.wait()


if __name__ == "__main__" and sys.argv[1:] == ["serve"]:
    _serve(sys.stdout)
