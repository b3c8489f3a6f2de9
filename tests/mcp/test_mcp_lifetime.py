"""Sessions that end: the stdio child's lifetime, a server that dies, interpreter
exit with a session open, and what the constructors refuse."""

import datetime
import gc
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import tovaline as tv
from conftest import SERVER, HttpServer, stdio_argv

mcp = tv.mcp


def running(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def wait_until_gone(pid, limit=15):
    deadline = time.monotonic() + limit
    while running(pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    return not running(pid)


def server_pid(client):
    return int(client.call_tool("pid")["content"][0]["text"])


def test_the_child_ends_with_the_last_reference():
    client = mcp.MCPClient(stdio_argv())
    pid = server_pid(client)
    tools = client.get_tools()
    del client
    time.sleep(0.2)
    assert running(pid)
    assert tools[0].execute_result({"text": "still served"}).content[0]["text"] == "still served"
    del tools
    assert wait_until_gone(pid)


def test_a_server_that_dies_mid_call_fails_every_waiting_call_at_once():
    client = mcp.MCPClient(stdio_argv())
    client.initialize()
    failures = []

    def wait_slow():
        try:
            client.call_tool("slow", {"seconds": 60})
        except mcp.MCPError as error:
            failures.append(str(error))

    waiter = threading.Thread(target=wait_slow)
    waiter.start()
    time.sleep(0.3)
    started = time.monotonic()
    with pytest.raises(mcp.MCPError, match="has exited"):
        client.call_tool("die")
    waiter.join(timeout=10)
    assert time.monotonic() - started < 10
    assert len(failures) == 1 and "has exited" in failures[0]
    with pytest.raises(mcp.MCPError, match="has exited"):
        client.call_tool("echo")


def test_a_graph_tool_call_fails_when_the_server_dies():
    from test_mcp_graph import compile_agent
    from agent_helpers import ScriptedProvider, ask, reply

    client = mcp.MCPClient(stdio_argv())
    engine = compile_agent(ScriptedProvider(reply(calls=[("c1", "die", "{}")]), reply("done")), client.get_tools())
    with pytest.raises(mcp.MCPError, match="has exited"):
        engine.run(ask("go"))


EXIT_SCRIPT = textwrap.dedent(
    """
    import sys, threading, time
    sys.path.insert(0, {tests!r})
    import tovaline as tv
    from conftest import HttpServer, stdio_argv

    stdio = tv.mcp.MCPClient(stdio_argv())
    http_server = HttpServer("sse")
    http = tv.mcp.MCPClient(http_server.url)
    tools = stdio.get_tools() + http.get_tools()
    for client in (stdio, http):
        threading.Thread(target=client.call_tool, args=("slow", {{"seconds": 30}}), daemon=True).start()
    time.sleep(0.5)
    http_server.process.terminate()
    print("exiting", flush=True)
    """
)


@pytest.mark.parametrize("attempt", range(3))
def test_interpreter_exit_with_sessions_open_is_clean(attempt):
    script = EXIT_SCRIPT.format(tests=os.path.dirname(__file__))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ))
    assert done.returncode == 0, done.stderr
    assert done.stdout == "exiting\n"


@pytest.mark.parametrize(
    "args, error, text",
    [
        (([],), ValueError, "command is empty"),
        ((["/nonexistent/mcp-server"],), mcp.MCPError, "cannot start MCP server '/nonexistent/mcp-server'"),
        ((["python3", "a\0b"],), ValueError, "NUL byte"),
        (("ftp://127.0.0.1/mcp",), ValueError, "MCP server URL"),
        (("http://example.com/mcp",), ValueError, "MCP server URL"),
        (("http://127.0.0.1:1/mcp", None), TypeError, "incompatible"),
        ((42,), TypeError, "incompatible"),
        (([1, 2],), TypeError, "incompatible"),
    ],
)
def test_constructors_refuse(args, error, text):
    with pytest.raises(error, match=text):
        mcp.MCPClient(*args)


def test_header_values_are_checked_and_never_shown():
    config = mcp.MCPClientConfig()
    config.headers = [("Authorization", "Bearer s3cret\r\nX-Injected: 1")]
    with pytest.raises(ValueError) as refused:
        mcp.MCPClient("http://127.0.0.1:1/mcp", config)
    assert "s3cret" not in str(refused.value)


def test_a_config_is_copied_and_headers_reach_the_server():
    server = HttpServer("json")
    try:
        config = mcp.MCPClientConfig()
        config.headers = [("Authorization", "Bearer token-1")]
        client = mcp.MCPClient(server.url, config)
        config.request_timeout = 0.001  # the client keeps its own copy
        assert client.call_tool("slow", {"seconds": 0.2})["content"][0]["text"] == "slept"
    finally:
        server.close()


def test_the_longest_request_timeout_still_waits_for_the_answer():
    server = HttpServer("json")
    try:
        config = mcp.MCPClientConfig()
        config.request_timeout = datetime.timedelta.max
        client = mcp.MCPClient(server.url, config)
        assert client.call_tool("echo", {"text": "in time"})["content"][0]["text"] == "in time"
    finally:
        server.close()


def test_a_server_that_is_gone():
    server = HttpServer("sse")
    try:
        client = mcp.MCPClient(server.url)
        client.initialize()
    finally:
        server.close()
    with pytest.raises(mcp.MCPError, match="MCP server 'http://127.0.0.1:"):
        client.call_tool("echo")


# Answers the handshake and one call (with its pid), then neither reads nor ends:
# it ignores the end of its input and SIGTERM.
STUBBORN_SERVER = textwrap.dedent(
    """
    import json, os, signal, sys, time
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    def answer(result):
        request = json.loads(sys.stdin.readline())
        print(json.dumps({"jsonrpc": "2.0", "id": request["id"], "result": result}), flush=True)
    answer({"protocolVersion": "2025-06-18", "capabilities": {}})
    sys.stdin.readline()  # notifications/initialized
    answer({"content": [{"type": "text", "text": str(os.getpid())}]})
    while True:
        time.sleep(60)
    """
)

STUBBORN_EXIT_SCRIPT = textwrap.dedent(
    """
    import sys
    import tovaline as tv
    client = tv.mcp.MCPClient([sys.executable, "-c", {server!r}])
    print(client.call_tool("pid")["content"][0]["text"], flush=True)
    if {drop!r}:
        del client
    """
)


@pytest.mark.parametrize("drop", [True, False], ids=["dropped-before-exit", "alive-at-exit"])
def test_a_server_that_never_ends_does_not_outlive_the_interpreter(drop):
    script = STUBBORN_EXIT_SCRIPT.format(server=STUBBORN_SERVER, drop=drop)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ))
    assert done.returncode == 0, done.stderr
    pid = int(done.stdout)
    gone = wait_until_gone(pid, limit=10)
    if not gone:
        os.kill(pid, 9)
    assert gone


FROM_THE_PARENT = "an MCP client: made by the parent of this forked process"


def client_over(transport, http_servers):
    if transport == "stdio":
        return mcp.MCPClient(stdio_argv())
    return mcp.MCPClient(http_servers(transport.removeprefix("http-")).url)


# The child may not speak over its parent's pipes or connections (it would
# interleave with the parent's messages), and dropping the client there must
# neither end the parent's server or session nor touch the parent's I/O.
@pytest.mark.forks_with_threads
@pytest.mark.parametrize("in_flight", [False, True], ids=["idle", "call-in-flight"])
@pytest.mark.parametrize("transport", ["stdio", "http-sse"])
def test_a_forked_child_is_refused_the_parents_client_and_leaves_it_to_the_parent(
        http_servers, in_forked_child, transport, in_flight):
    client = client_over(transport, http_servers)
    echo = next(tool for tool in client.get_tools() if tool.get_name() == "echo")
    pid = server_pid(client)
    slow = threading.Thread(target=client.call_tool, args=("slow", {"seconds": 1}))
    if in_flight:
        slow.start()
        time.sleep(0.2)

    def child():
        nonlocal client, echo, slow
        uses = [lambda: client.call_tool("echo", {"text": "child"}), client.list_tools,
                lambda: echo.execute_result({"text": "child"}), client.initialize]
        refused = 0
        for use in uses:
            try:
                use()
            except RuntimeError as error:
                refused += FROM_THE_PARENT in str(error)
        own = client_over(transport, http_servers)
        served = own.call_tool("echo", {"text": "own"})["content"][0]["text"] == "own"
        client = echo = slow = uses = None  # the child drops its every reference to the parent's client
        gc.collect()
        return 0 if refused == 4 and served else 3

    assert in_forked_child(child) == 0
    if in_flight:
        slow.join()
    assert client.call_tool("echo", {"text": "after"})["content"][0]["text"] == "after"
    assert server_pid(client) == pid
