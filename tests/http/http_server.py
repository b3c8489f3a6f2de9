"""A local model service for the HTTP provider tests.

`model_server` is a real HTTP/1.1 server on 127.0.0.1, run by a Python thread,
that records every request (method, path, headers, JSON body) and answers with
whatever the test scripted: a whole JSON reply, an event stream, an error
status, or silence. A hostile reply may also write more on the connection once
it has been answered and sits idle, or dribble its head a byte at a time.
"""

import json
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Recorded:
    def __init__(self, handler, body):
        self.method = handler.command
        self.path = handler.path
        self.headers = {k.lower(): v for k, v in handler.headers.items()}
        self.raw = body
        try:
            self.json = json.loads(body) if body else None
        except ValueError:
            self.json = None


class Reply:
    """What the server sends back for one request."""

    def __init__(self, status=200, body=b"", headers=None, stream=None, stall=None, hold_open=False, then=None,
                 close_after_then=False, head_pace=None):
        self.status = status
        self.body = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.headers = dict(headers or {})
        # list of pieces sent as an event stream, then close: bytes, or a callable
        # run at that point (to wait for something before the rest)
        self.stream = stream
        self.stall = stall  # threading.Event to wait on before answering
        self.hold_open = hold_open  # keeps the stream open after its pieces until teardown
        # bytes written on the kept-alive connection 50 ms after this reply, nobody having asked
        self.then = then
        self.close_after_then = close_after_then  # and the connection closed after them
        self.head_pace = head_pace  # seconds between the bytes of the status line


def idle_write(connection, data, close):
    """Writes `data` on a connection left idle after its reply (and closes it)."""

    def write():
        time.sleep(0.05)
        try:
            connection.sendall(data)
            if close:
                connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    threading.Thread(target=write, daemon=True).start()


def whole_response(status, text, close=False):
    """The bytes of a whole reply: a JSON body, or an empty one when `text` is None."""
    body = b"" if text is None else json.dumps(
        {"choices": [{"index": 0, "message": {"role": "assistant", "content": text}, "finish_reason": "stop"}]}).encode()
    reason = {200: "OK", 408: "Request Timeout"}[status]
    head = f"HTTP/1.1 {status} {reason}\r\nContent-Type: application/json\r\nContent-Length: {len(body)}\r\n"
    return (head + ("Connection: close\r\n" if close else "") + "\r\n").encode() + body


def sse(*events):
    """Event-stream bytes: each event is a dict (JSON data), a str (raw data), a str
    starting with ':' (a comment line) or (name, data)."""
    out = []
    for event in events:
        if isinstance(event, str) and event.startswith(":"):
            out.append(event + "\n")
            continue
        name = None
        if isinstance(event, tuple):
            name, event = event
        data = event if isinstance(event, str) else json.dumps(event)
        out.append((f"event: {name}\n" if name else "") + f"data: {data}\n\n")
    return [piece.encode() for piece in out]


class ModelServer:
    def __init__(self):
        self.requests = []
        self.replies = []
        self.release = threading.Event()  # ends every stall at teardown
        self.arrived = threading.Condition()  # notified on every request
        server = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                with server.arrived:
                    server.requests.append(Recorded(self, body))
                    server.arrived.notify_all()
                reply = server.replies.pop(0) if server.replies else Reply(500, {"error": {"message": "unscripted"}})
                if reply.stall is not None:
                    reply.stall.wait(30)
                    return
                if reply.head_pace is not None:
                    self.dribble_head(reply)
                    return
                self.send_response(reply.status)
                for name, value in reply.headers.items():
                    self.send_header(name, value)
                if reply.stream is not None:
                    self.send_header("Content-Type", "text/event-stream")
                    self.send_header("Connection", "close")
                    self.end_headers()
                    for piece in reply.stream:
                        if callable(piece):
                            piece()
                            continue
                        self.wfile.write(piece)
                        self.wfile.flush()
                    if reply.hold_open:
                        server.release.wait(30)
                    self.close_connection = True
                    return
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(reply.body)))
                self.end_headers()
                self.wfile.write(reply.body)
                if reply.then is not None:
                    idle_write(self.connection, reply.then, reply.close_after_then)

            do_GET = do_POST

            def dribble_head(self, reply):
                status_line = f"HTTP/1.1 {reply.status} OK\r\n".encode()
                for index in range(len(status_line)):
                    self.wfile.write(status_line[index:index + 1])
                    self.wfile.flush()
                    time.sleep(reply.head_pace)
                self.wfile.write(b"Content-Type: text/event-stream\r\nConnection: close\r\n\r\n")
                for piece in reply.stream:
                    self.wfile.write(piece)
                    self.wfile.flush()
                self.close_connection = True

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.thread = threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.httpd.server_address[1]}"

    def wait_for_request(self, matches, timeout=10):
        """Waits until a request for which `matches(recorded)` is true has arrived; False when none did in time."""
        with self.arrived:
            return self.arrived.wait_for(lambda: any(matches(r) for r in self.requests), timeout)

    def script(self, *replies):
        self.replies.extend(replies)

    def close(self):
        self.release.set()
        self.httpd.shutdown()
        self.httpd.server_close()
