"""A local WebSocket model service for the provider tests.

`ws_server` is a real WebSocket server (the `websockets` package) on 127.0.0.1
that records every handshake (path, headers) and every request message, and
answers each request with what the test scripted: a list of steps, each a dict
(sent as one JSON text message), a str (a text message), bytes (written raw to
the socket, for frames no well-behaved server would send), or a callable taking
the connection. A script may also pad or refuse the handshake reply, and a
test may hear when each reply has been sent (`on_replied`).
"""

import base64
import hashlib
import json
import socket
import threading

from websockets.datastructures import Headers
from websockets.http11 import Response
from websockets.sync.server import serve


def frame(opcode, payload, fin=True):
    """The bytes of one unmasked frame, as a server sends it."""
    head = bytes([(0x80 if fin else 0) | opcode])
    size = len(payload)
    if size < 126:
        head += bytes([size])
    elif size < 1 << 16:
        head += bytes([126]) + size.to_bytes(2, "big")
    else:
        head += bytes([127]) + size.to_bytes(8, "big")
    return head + payload


class WsServer:
    def __init__(self, ssl_context=None):
        self.handshakes = []  # (path, {lower-case header: value})
        self.requests = []  # parsed request messages, in order
        self.connections = 0
        self.replies = []
        self.handshake_padding = 0  # bytes of one extra header, to reach an exact head size
        self.head_sizes = []  # bytes of each handshake reply's head
        self.refusals = []  # Responses sent instead of the next upgrades
        self.reply_headers = []  # (name, value) added to every upgrade reply
        self.release = threading.Event()  # ends every stall at teardown
        self.on_replied = None  # called with each request message once its whole reply is sent
        self.scheme = "https" if ssl_context else "http"
        self.server = serve(self._serve, "127.0.0.1", 0, ssl=ssl_context, compression=None, ping_interval=None,
                            close_timeout=0.5, max_size=None, process_response=self._process_response)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def base_url(self):
        """The base URL a provider is configured with; calls go to its ws:// (wss://) twin."""
        return f"{self.scheme}://127.0.0.1:{self.server.socket.getsockname()[1]}"

    def script(self, *replies):
        self.replies.extend(replies)

    def _process_response(self, connection, request, response):
        self.handshakes.append((request.path, {k.lower(): v for k, v in request.headers.raw_items()}))
        if self.refusals:
            return self.refusals.pop(0)
        if self.handshake_padding:
            response.headers["X-Padding"] = "p" * self.handshake_padding
        for name, value in self.reply_headers:
            response.headers[name] = value
        # The head: status line to the blank line.
        self.head_sizes.append(len(response.serialize()) - len(response.body or b""))
        return response

    def _serve(self, connection):
        self.connections += 1
        while True:
            try:
                message = connection.recv()
            except Exception:
                return
            request = json.loads(message)
            self.requests.append(request)
            steps = self.replies.pop(0) if self.replies else [{"type": "error", "error": {"message": "unscripted"}}]
            for step in steps:
                if isinstance(step, dict):
                    connection.send(json.dumps(step))
                elif isinstance(step, str):
                    connection.send(step)
                elif isinstance(step, bytes):
                    connection.socket.sendall(step)
                else:
                    step(connection)
            if self.on_replied is not None:
                self.on_replied(request)

    def stall(self, connection):
        """A step that answers nothing until the test ends."""
        self.release.wait(30)

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.thread.join(5)


def refusal(status, body, headers=()):
    """A handshake reply that declines the upgrade."""
    data = json.dumps(body).encode()
    return Response(status, "Refused", Headers([("Content-Length", str(len(data))), *headers]), data)


class DeafPeer:
    """A WebSocket server written by hand on 127.0.0.1 that never hears a close:
    it completes the upgrade, reads the request, sends `reply` (raw bytes) and
    then keeps the socket open, reading and dropping whatever comes, until the
    test ends. A client that waited for it to close its side would wait forever."""

    def __init__(self, reply):
        self.reply = reply
        self.release = threading.Event()
        self.listener = socket.create_server(("127.0.0.1", 0))
        threading.Thread(target=self._serve, daemon=True).start()

    @property
    def base_url(self):
        return f"http://127.0.0.1:{self.listener.getsockname()[1]}"

    def _serve(self):
        try:
            connection, _ = self.listener.accept()
        except OSError:
            return
        with connection:
            head = b""
            while b"\r\n\r\n" not in head:
                head += connection.recv(65536)
            key = next(line.split(b":", 1)[1].strip() for line in head.split(b"\r\n")
                       if line.lower().startswith(b"sec-websocket-key:"))
            accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
            connection.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
            connection.recv(65536)  # the request message
            connection.sendall(self.reply)
            connection.settimeout(0.1)
            while not self.release.is_set():
                try:
                    if not connection.recv(65536):
                        self.release.wait(30)
                except socket.timeout:
                    pass
                except OSError:
                    return

    def close(self):
        self.release.set()
        self.listener.close()
