"""Ctrl-C and sys.exit() while the engine runs: a KeyboardInterrupt or SystemExit
stops the run at once, whatever the run was doing, and reaches the caller as
itself. Cases that press Ctrl-C run in a child process of their own, bounded by
a timeout well short of when the model would have answered: a child that only
hears the signal once the model answers never finishes in time."""

import subprocess
import sys
import textwrap

import pytest

import tovaline as tv
from engine_helpers import compile_graph, node_type

# The model answers this long after a request came: far past every timeout below.
MODEL_SECONDS = 60
CHILD_TIMEOUT = 30

PRELUDE = """
import os
import signal
import sys
import threading
import time
import tovaline as tv

def model_graph(base_url, calls):
    provider = tv.OpenAIProvider(api_key="sk-test", base_url=base_url, allow_insecure_loopback=True)
    nodes = {f"ask{i}": {"type": "llm_call"} for i in range(calls)}
    return tv.GraphEngine.compile(
        {"channels": {"messages": {"reducer": "append", "default": []}}, "nodes": nodes,
         "edges": [{"from": "__start__", "to": name} for name in nodes]},
        tv.NodeContext(provider=provider, model="m"))

def press_ctrl_c(when):
    def press():
        when()
        os.kill(os.getpid(), signal.SIGINT)
    threading.Thread(target=press, daemon=True).start()
"""


def child_lines(body):
    """What a child running PRELUDE + `body` printed; it must exit cleanly within CHILD_TIMEOUT."""
    done = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(body)], capture_output=True, text=True,
                          timeout=CHILD_TIMEOUT)
    assert done.returncode == 0, f"exit status {done.returncode}: {done.stderr[-2000:]}"
    return done.stdout.splitlines()


@pytest.mark.parametrize("workers", [1, 4])
@pytest.mark.parametrize("method", ["run", "run_stream"])
def test_ctrl_c_ends_a_synchronous_run_waiting_for_its_model(waiting_model_server, method, workers):
    server = waiting_model_server(delay=MODEL_SECONDS)
    lines = child_lines(f"""
        engine = model_graph({server.base_url!r}, {workers})
        engine.set_worker_count({workers})
        config = tv.RunConfig(thread_id="t", input={{"messages": [{{"role": "user", "content": "ping"}}]}})
        press_ctrl_c(lambda: time.sleep(0.3))
        try:
            if {method!r} == "run":
                engine.run(config)
            else:
                engine.run_stream(config, lambda event: None)
        except KeyboardInterrupt as interrupt:
            print(type(interrupt).__name__)
    """)
    assert lines == ["KeyboardInterrupt"]


@pytest.mark.parametrize("raised", [KeyboardInterrupt, SystemExit])
def test_an_interrupt_from_the_stream_callback_stops_the_run_and_reaches_the_caller(raised, capfd):
    ran = []

    def log(name, input):
        ran.append(name)
        return []

    engine = compile_graph({"nodes": {"a": {"type": node_type(log)}, "b": {"type": node_type(log)}},
                            "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "b"}]})
    thrown = raised("stop streaming")

    def callback(event):
        raise thrown

    with pytest.raises(raised) as caught:
        engine.run_stream(tv.RunConfig(thread_id="t", stream_mode=tv.StreamMode.EVENTS), callback)
    assert caught.value is thrown
    assert ran == []  # the first event comes before the first node runs
    assert "Traceback" not in capfd.readouterr().err


def test_ctrl_c_leaves_python_nodes_on_helper_threads_and_drops_what_they_return():
    # Four Python nodes of one step, one on the caller's thread and three on
    # helper threads, each blocked until the caller lets them go: the caller
    # must hear Ctrl-C without waiting for the helpers' nodes (they are let go
    # only once it has), and what those return later reaches no checkpoint.
    lines = child_lines("""
        import json
        started, finished = [], []
        release = threading.Event()

        def node_run(name):
            def run(input):
                started.append(name)
                release.wait(MODEL_SECONDS)
                finished.append(name)
                return tv.ChannelWrite("log", name)
            return run

        class Blocked:
            def __init__(self, name):
                self.name = name
                self.run = node_run(name)

            def get_name(self):
                return self.name

        tv.NodeFactory.register_type("blocked", lambda name, config, ctx: Blocked(name))
        store = tv.InMemoryCheckpointStore()
        names = [f"n{i}" for i in range(4)]
        engine = tv.GraphEngine.compile(
            {"channels": {"log": {"reducer": "append", "default": []}},
             "nodes": {name: {"type": "blocked"} for name in names},
             "edges": [{"from": "__start__", "to": name} for name in names]},
            tv.NodeContext(), store)
        engine.set_worker_count(4)

        def all_started():  # helpers join a stalled step: on a loaded machine some may come late
            deadline = time.monotonic() + 5
            while len(started) < 4 and time.monotonic() < deadline:
                time.sleep(0.01)

        press_ctrl_c(all_started)
        try:
            engine.run(tv.RunConfig(thread_id="t"))
        except KeyboardInterrupt:
            print("KeyboardInterrupt", flush=True)
        release.set()
        while len(finished) < len(started) - 1:  # the node on the caller's thread was the one interrupted
            time.sleep(0.01)
        assert len(started) > 1, started
        time.sleep(0.5)  # the late results reach the engine
        checkpoints = tv.CheckpointStore.list(store, "t")
        print(json.dumps([[cp.channel_values.get("log"), [w.node_name for w in tv.CheckpointStore.get_writes(store, "t", cp.id)]]
                          for cp in checkpoints]))
    """.replace("MODEL_SECONDS", str(MODEL_SECONDS)))
    assert lines == ["KeyboardInterrupt", "[[[], []]]"]
