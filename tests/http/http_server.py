"""A local model service for the HTTP provider tests.

`model_server` is a real HTTP/1.1 server on 127.0.0.1, run by a Python thread,
that records every request (method, path, headers, JSON body) and answers with
whatever the test scripted: a whole JSON reply, an event stream, an error
status, or silence.
"""

import json
import threading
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

    def __init__(self, status=200, body=b"", headers=None, stream=None, stall=None, hold_open=False):
        self.status = status
        self.body = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.headers = dict(headers or {})
        # list of pieces sent as an event stream, then close: bytes, or a callable
        # run at that point (to wait for something before the rest)
        self.stream = stream
        self.stall = stall  # threading.Event to wait on before answering
        self.hold_open = hold_open  # keeps the stream open after its pieces until teardown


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

            do_GET = do_POST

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
