"""A scripted stand-in for an A2A agent, for replies no well-behaved agent sends.

`ScriptedAgent` is a real HTTP/1.1 server on 127.0.0.1 that serves a card at
/.well-known/agent-card.json (pointing at its own root by default) and answers
every JSON-RPC POST with what `reply(request)` returns: a (status, bytes) pair,
or None to say nothing at all until the server closes. Requests are recorded.
"""

import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def rpc_result(request, result):
    return 200, json.dumps({"jsonrpc": "2.0", "id": request["id"], "result": result}).encode()


class ScriptedAgent:
    def __init__(self, reply=None, card=None):
        self.requests = []
        self.released = threading.Event()
        agent = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def answer(self, status, body):
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                if self.path != "/.well-known/agent-card.json":
                    return self.answer(404, b"{}")
                body = agent.card if isinstance(agent.card, bytes) else json.dumps(agent.card).encode()
                self.answer(200, body)

            def do_POST(self):
                request = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                agent.requests.append(request)
                answer = agent.reply(request)
                if answer is None:
                    agent.released.wait(30)
                    self.close_connection = True
                    return
                self.answer(*answer)

        class Server(ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                pass  # a client that hangs up on an oversized reply is what some tests want

        self.server = Server(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.card = card if card is not None else {"name": "scripted", "url": self.url + "/", "protocolVersion": "0.3.0"}
        self.reply = reply or (lambda request: rpc_result(request, {}))
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05},
                                       daemon=True)
        self.thread.start()

    def close(self):
        self.released.set()
        self.server.shutdown()
        self.server.server_close()
