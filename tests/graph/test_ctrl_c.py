"""Ctrl-C and sys.exit() while the engine runs: a KeyboardInterrupt or SystemExit
stops the run at once, whatever the run was doing, and reaches the caller as
itself. Cases that press Ctrl-C run in a child process of their own, bounded by
a timeout well short of when the model would have answered: a child that only
hears the signal once the model answers never finishes in time."""

import pathlib
import textwrap
import time

import process_groups
import pytest

import tovaline as tv
from engine_helpers import compile_graph, node_type

# The model answers this long after a request came: far past every timeout below.
MODEL_SECONDS = 110
# Room for a sanitizer's interpreter, and the MCP server it starts, on a busy
# machine; still well short of the model's answer.
CHILD_TIMEOUT = 60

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
    """What a child running PRELUDE + `body` printed; it must exit cleanly within CHILD_TIMEOUT.
    Whatever it started (an MCP server, say) ends with it."""
    done = process_groups.run_python(PRELUDE + textwrap.dedent(body), timeout=CHILD_TIMEOUT)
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


def test_runs_after_ctrl_c_on_the_same_thread_run_in_full(waiting_model_server):
    # A thread's runs share one token while nothing cancels it: Ctrl-C stops
    # the waiting run, and the runs the thread makes next must not stop with it.
    server = waiting_model_server(delay=MODEL_SECONDS)
    lines = child_lines(f"""
        class Quick:
            def run(self, input):
                return tv.ChannelWrite("out", 1)

            def get_name(self):
                return "quick"

        tv.NodeFactory.register_type("quick", lambda name, config, ctx: Quick())
        quick = tv.GraphEngine.compile(
            {{"channels": {{"out": {{}}}}, "nodes": {{"n": {{"type": "quick"}}}},
             "edges": [{{"from": "__start__", "to": "n"}}]}}, tv.NodeContext())
        print(quick.run(tv.RunConfig(thread_id="before")).output["out"])
        config = tv.RunConfig(thread_id="t", input={{"messages": [{{"role": "user", "content": "ping"}}]}})
        press_ctrl_c(lambda: time.sleep(0.3))
        try:
            model_graph({server.base_url!r}, 1).run(config)
        except KeyboardInterrupt as interrupt:
            print(type(interrupt).__name__)
        for after in range(2):
            print(quick.run(tv.RunConfig(thread_id=f"after{{after}}")).output["out"])
    """)
    assert lines == ["1", "KeyboardInterrupt", "1", "1"]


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


TESTS = pathlib.Path(__file__).resolve().parent.parent

# Calls made straight from Python, each to a peer that answers late or never:
# (the setup, the call). A server the child starts leaves the child's output
# alone, which the test reads to its end.
DIRECT_CALLS = {
    "Provider.complete": (
        "provider = tv.OpenAIProvider(api_key='sk-test', base_url=BASE_URL, allow_insecure_loopback=True)",
        "provider.complete([{'role': 'user', 'content': 'ping'}], model='m')",
    ),
    "Provider.complete_stream": (
        """
        provider = tv.OpenAIProvider(api_key='sk-test', base_url=BASE_URL, allow_insecure_loopback=True)
        params = tv.CompletionParams()
        params.model, params.messages = 'm', [tv.ChatMessage(role='user', content='ping')]
        """,
        "provider.complete_stream(params, lambda chunk: None)",
    ),
    "a node's Provider.complete": (
        """
        provider = tv.OpenAIProvider(api_key='sk-test', base_url=BASE_URL, allow_insecure_loopback=True)
        class Asks:
            def run(self, input):
                provider.complete([{'role': 'user', 'content': 'ping'}], model='m')
                return []
            def get_name(self):
                return 'asks'
        tv.NodeFactory.register_type('asks', lambda name, config, ctx: Asks())
        engine = tv.GraphEngine.compile({'nodes': {'a': {'type': 'asks'}}, 'edges': [{'from': '__start__', 'to': 'a'}]},
                                        tv.NodeContext())
        """,
        "engine.run(tv.RunConfig(thread_id='t'))",
    ),
    "MCPClient.call_tool over stdio": (
        """
        client = tv.mcp.MCPClient([sys.executable, str(TESTS / 'mcp' / 'mcp_server.py'), 'stdio'])
        client.initialize()
        """,
        "client.call_tool('slow', {'seconds': MODEL_SECONDS})",
    ),
    "MCPClient.call_tool over HTTP": (
        """
        import subprocess
        server = subprocess.Popen([sys.executable, str(TESTS / 'mcp' / 'mcp_server.py'), 'http', 'json'],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        client = tv.mcp.MCPClient(f'http://127.0.0.1:{int(server.stdout.readline())}/mcp/')
        client.initialize()
        """,
        "client.call_tool('slow', {'seconds': MODEL_SECONDS})",
    ),
    "A2AClient.send_message": (
        """
        sys.path.insert(0, str(TESTS / 'a2a'))
        from scripted_agent import ScriptedAgent
        agent = ScriptedAgent(reply=lambda request: None)  # holds every message unanswered
        client = tv.a2a.A2AClient(agent.url)
        """,
        "client.send_message('ping')",
    ),
}


# Whether the model server saw the client close its connection (it counts each
# look's own connection too, once it has seen that one close: never too many).
HUNG_UP = """
import json, urllib.request
for look in range(600):
    with urllib.request.urlopen(BASE_URL.removesuffix('/v1') + '/stats', timeout=30) as reply:
        if json.load(reply)['closed'] - look >= 1:
            print('hung up')
            break
    time.sleep(0.05)
"""


@pytest.mark.parametrize("call", DIRECT_CALLS)
def test_ctrl_c_ends_a_call_made_straight_from_python(waiting_model_server, call):
    # The model never answers and the other peers answer after MODEL_SECONDS:
    # heard only once the call returned, the interrupt would come long after
    # the child's timeout.
    server = waiting_model_server()
    setup, calling = DIRECT_CALLS[call]
    asks_the_model = "Provider" in call
    lines = child_lines(f"""
        import pathlib
        TESTS, BASE_URL, MODEL_SECONDS = pathlib.Path({str(TESTS)!r}), {server.base_url!r}, {MODEL_SECONDS}
        {textwrap.indent(textwrap.dedent(setup), " " * 8).strip()}
        press_ctrl_c(lambda: time.sleep(0.5))
        try:
            {calling}
        except KeyboardInterrupt as interrupt:
            print(type(interrupt).__name__, flush=True)
    """ + (textwrap.indent(HUNG_UP, " " * 8) if asks_the_model else ""))
    assert lines == ["KeyboardInterrupt"] + (["hung up"] if asks_the_model else [])


# Holds the write lock of the SQLite file named by argv[1] until its standard input closes.
HOLD_WRITE_LOCK = """
import sqlite3, sys
connection = sqlite3.connect(sys.argv[1], isolation_level=None)
connection.execute("BEGIN IMMEDIATE")
print("locked", flush=True)
sys.stdin.read()
"""


def test_ctrl_c_ends_a_synchronous_run_waiting_for_a_sqlite_lock_another_process_holds(tmp_path):
    # The store waits up to 30 s for the lock; the child's timeout is shorter.
    lines = child_lines(f"""
        import subprocess
        path = {str(tmp_path / "checkpoints.db")!r}
        store = tv.SqliteCheckpointStore(path)
        tv.NodeFactory.register_type("noop", lambda name, config, ctx: type("Noop", (), {{
            "run": lambda self, input: [], "get_name": lambda self: name}})())
        engine = tv.GraphEngine.compile({{"nodes": {{"a": {{"type": "noop"}}}}, "edges": [{{"from": "__start__", "to": "a"}}]}},
                                        tv.NodeContext(), store)
        holder = subprocess.Popen([sys.executable, "-c", {HOLD_WRITE_LOCK!r}, path], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        assert holder.stdout.readline() == "locked\\n"
        press_ctrl_c(lambda: time.sleep(0.5))
        try:
            engine.run(tv.RunConfig(thread_id="t"))
        except KeyboardInterrupt as interrupt:
            print(type(interrupt).__name__)
        holder.stdin.close()
        holder.wait()
        print(engine.run(tv.RunConfig(thread_id="t")).execution_trace)  # the store serves once the lock is free
    """)
    assert lines == ["KeyboardInterrupt", "['a']"]


def test_the_engines_threads_leave_outside_signals_to_the_interpreters(waiting_model_server):
    # A Ctrl-C the kernel handed to an engine thread was noted, but the main
    # thread slept on in its node (Event.wait, time.sleep) until that returned.
    server = waiting_model_server(delay=0)
    lines = child_lines(f"""
        import asyncio, signal
        tv.NodeFactory.register_type("noop", lambda name, config, ctx: type("Noop", (), {{
            "run": lambda self, input: [], "get_name": lambda self: name}})())
        engine = tv.GraphEngine.compile({{"nodes": {{n: {{"type": "noop"}} for n in "abcd"}},
                                          "edges": [{{"from": "__start__", "to": n}} for n in "abcd"]}}, tv.NodeContext())
        engine.set_worker_count(4)
        engine.run(tv.RunConfig(thread_id="t"))  # helper threads
        agent = model_graph({server.base_url!r}, 1)
        async def awaited_runs():  # on the run threads, the second awaiting the I/O thread
            await engine.run_async(tv.RunConfig(thread_id="u"))
            await agent.run_async(tv.RunConfig(thread_id="v", input={{"messages": [{{"role": "user", "content": "ping"}}]}}))
        asyncio.run(awaited_runs())
        names, blocking = set(), set()
        for task in os.listdir("/proc/self/task"):
            with open(f"/proc/self/task/{{task}}/comm") as comm:
                name = comm.read().strip()
            if not name.startswith("tovaline"):
                continue
            names.add(name)
            with open(f"/proc/self/task/{{task}}/status") as status:
                blocked = int(next(line for line in status if line.startswith("SigBlk:")).split()[1], 16)
            if blocked & (1 << (signal.SIGINT - 1)) and blocked & (1 << (signal.SIGTERM - 1)):
                blocking.add(name)
        print(sorted(names))
        print(sorted(names - blocking))
    """)
    assert lines[1] == "[]" and {"tovaline-help", "tovaline-runs", "tovaline-io"} <= set(eval(lines[0])), lines
