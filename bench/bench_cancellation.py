"""How long a cancelled run takes to return: the time from CancelToken.cancel()
to the run's call returning, for a run waiting before a retry and for a run
whose model call waits on an HTTP server that never answers."""

import json
import os
import socket
import statistics
import tempfile
import threading
import time

import tovaline as tv

ROUNDS = 20
SETTLE_S = 0.05  # lets the run reach its wait before it is cancelled


class _AlwaysFails:
    def __init__(self, name, entered):
        self.name, self.entered = name, entered

    def run(self, input):
        self.entered.set()
        raise ValueError("fails every time")

    def get_name(self):
        return self.name


def _latency_ms(engine, config, entered):
    """Runs `engine` in a thread, cancels it once it waits; milliseconds to return."""
    config.cancel_token = tv.CancelToken()
    returned = []

    def run():
        try:
            engine.run(config)
        except Exception:
            pass
        returned.append(time.perf_counter())

    thread = threading.Thread(target=run)
    thread.start()
    entered.wait()
    time.sleep(SETTLE_S)
    cancelled = time.perf_counter()
    config.cancel_token.cancel()
    thread.join()
    return (returned[0] - cancelled) * 1e3


def _retry_wait():
    entered = threading.Event()
    tv.NodeFactory.register_type("bench_always_fails", lambda name, config, ctx: _AlwaysFails(name, entered))
    engine = tv.GraphEngine.compile(
        {"nodes": {"f": {"type": "bench_always_fails"}}, "edges": [{"from": "__start__", "to": "f"}]}, tv.NodeContext()
    )
    policy = tv.RetryPolicy()
    policy.max_retries = 5
    policy.initial_delay_ms = 60_000
    engine.set_retry_policy(policy)
    samples = []
    for _ in range(ROUNDS):
        entered.clear()
        samples.append(_latency_ms(engine, tv.RunConfig(), entered))
    return samples


def _silent_server(entered):
    """A local server that reads each request and never answers it."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    held = []

    def serve():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            held.append(conn)
            conn.recv(65536)
            entered.set()

    threading.Thread(target=serve, daemon=True).start()
    return listener, held


def _slow_http_reply():
    entered = threading.Event()
    listener, held = _silent_server(entered)
    try:
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
            json.dump({"dialect": "openai", "base_url": f"http://127.0.0.1:{listener.getsockname()[1]}"}, f)
        try:
            provider = tv.SchemaProvider(f.name, allow_insecure_loopback=True)
        finally:
            os.unlink(f.name)
        engine = tv.GraphEngine.compile(
            {
                "channels": {"messages": {"reducer": "append", "default": []}},
                "nodes": {"agent": {"type": "llm_call"}},
                "edges": [{"from": "__start__", "to": "agent"}],
            },
            tv.NodeContext(provider=provider, model="m"),
        )
        samples = []
        for _ in range(ROUNDS):
            entered.clear()
            config = tv.RunConfig(input={"messages": [{"role": "user", "content": "hi"}]})
            samples.append(_latency_ms(engine, config, entered))
        return samples
    finally:
        listener.close()
        for conn in held:
            conn.close()


def run():
    rows = []
    for label, measure in (("in a retry wait", _retry_wait), ("on a slow HTTP reply", _slow_http_reply)):
        samples = measure()
        rows.append((f"cancel: run blocked {label}, median", statistics.median(samples), "ms"))
        rows.append((f"cancel: run blocked {label}, worst of {ROUNDS}", max(samples), "ms"))
    return rows
