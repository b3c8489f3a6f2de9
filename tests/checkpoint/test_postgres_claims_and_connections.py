"""What only the PostgreSQL store does for its claims and its connections
(docs/stores.md, "How a claim works" and "PostgreSQL"): a dead owner is seen at
once through its store's session lock, and a run whose connection goes silent fails with its own stop
instead of waiting for the network."""

import subprocess
import sys
import threading
from urllib.parse import urlsplit, urlunsplit

import pytest

import tovaline as tv

from test_one_turn_at_a_time import HeldTurns, contents, worker_in_its_turn


@pytest.mark.timeout(120)
def test_a_killed_owners_thread_is_taken_at_once(pg_database):
    worker_in_its_turn("postgres", pg_database.uri, "crash", "dies here").kill()
    held = HeldTurns(tv.PostgresCheckpointStore(pg_database.uri, 2))
    # No lease to wait for: the dead process's sessions, and its store's lock, are gone.
    after = held.turn("crash", "next")
    assert contents(after.output["messages"]) == ["dies here", "next", "answer to next"]


# A TCP proxy on 127.0.0.1 in front of the server, in a process of its own (the
# store may hold the interpreter lock while it connects). Told "cut" on its
# standard input, it forwards nothing more either way and closes nothing, as a
# network that drops packets would: the store's sockets stay open and the
# proxy's kernel still acknowledges what they send.
SILENT_PROXY = """
import socket, sys, threading
target = (sys.argv[1], int(sys.argv[2]))
listener = socket.create_server(("127.0.0.1", 0))
cut = threading.Event()

def pump(source, sink):
    try:
        while data := source.recv(65536):
            if not cut.is_set():
                sink.sendall(data)
    except OSError:
        pass

def accept():
    kept = []
    while True:
        client, _ = listener.accept()
        kept.append(client)
        if cut.is_set():
            continue  # a new connection's packets go nowhere either
        upstream = socket.create_connection(target)
        kept.append(upstream)
        for source, sink in ((client, upstream), (upstream, client)):
            threading.Thread(target=pump, args=(source, sink), daemon=True).start()

threading.Thread(target=accept, daemon=True).start()
print(listener.getsockname()[1], flush=True)
for line in sys.stdin:
    cut.set()
    print("cut", flush=True)
"""


class SilentProxy:
    def __init__(self, uri):
        parts = urlsplit(uri)
        self.process = subprocess.Popen([sys.executable, "-c", SILENT_PROXY, parts.hostname, str(parts.port)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        port = int(self.process.stdout.readline())
        self.uri = urlunsplit(parts._replace(netloc=f"{parts.username}@127.0.0.1:{port}"))

    def cut(self):
        self.process.stdin.write("cut\n")
        self.process.stdin.flush()
        assert self.process.stdout.readline().strip() == "cut"

    def close(self):
        self.process.kill()
        self.process.communicate(timeout=60)


@pytest.mark.timeout(180)
def test_a_run_whose_connection_goes_silent_fails_with_its_deadline(pg_database):
    proxy = SilentProxy(pg_database.uri)
    try:
        steps = []

        class Step(tv.GraphNode):
            def run(self, input):
                steps.append(self.name)
                if self.name == "b":
                    proxy.cut()  # the save of this step finds the network gone
                return [tv.ChannelWrite("trail", [self.name])]

        tv.NodeFactory.register_type("silent_cut_step", lambda name, config, ctx: Step(name, config, ctx))
        chain = {
            "name": "silent_cut",
            "channels": {"trail": {"reducer": "append", "default": []}},
            "nodes": {name: {"type": "silent_cut_step"} for name in ("a", "b", "c")},
            "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "b"}, {"from": "b", "to": "c"},
                      {"from": "c", "to": "__end__"}],
        }
        engine = tv.GraphEngine.compile(chain, tv.NodeContext(), tv.PostgresCheckpointStore(proxy.uri, 2))
        metadata = tv.RunMetadata()
        metadata.set_timeout_ms(3000)
        outcome = {}

        def run():
            try:
                outcome["result"] = engine.run(tv.RunConfig(thread_id="t", input={}), metadata)
            except Exception as error:  # noqa: BLE001 (the test reads it)
                outcome["error"] = error

        runner = threading.Thread(target=run)
        runner.start()
        # Bounded by the deadline, the server's 1 s to answer the cancel, and
        # the last saves' 15 s of trying to reconnect (plus a connect timeout).
        runner.join(120)
        assert not runner.is_alive(), "the run waited on a silent connection past its deadline"
        assert "result" not in outcome, "a run whose saves never reached the server reported success"
        assert "run deadline passed" in str(outcome["error"])
        assert steps == ["a", "b"]
    finally:
        proxy.close()
