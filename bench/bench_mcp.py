"""MCP client: the round trip of one call_tool on each transport, ours beside the
`mcp` SDK's own Python client calling the same server (the test server of
tests/mcp, started in a child process for each client); and many stdio calls in
flight at once against a small asyncio server that answers each after 1 s
(tests/mcp/gathering_server.py), with the process's peak thread count."""

import asyncio
import os
import pathlib
import sys
import threading
import time

import anyio

import tovaline as tv

SERVER = pathlib.Path(__file__).resolve().parent.parent / "tests" / "mcp" / "mcp_server.py"
CALLS = 300
WARMUP = 20

sys.path.insert(0, str(SERVER.parent))
from conftest import HttpServer, stdio_argv  # noqa: E402


def _ours(client):
    for _ in range(WARMUP):
        client.call_tool("echo", {"text": "x"})
    started = time.perf_counter()
    for _ in range(CALLS):
        client.call_tool("echo", {"text": "x"})
    return (time.perf_counter() - started) / CALLS * 1e6


async def _sdk_calls(session):
    await session.initialize()
    for _ in range(WARMUP):
        await session.call_tool("echo", {"text": "x"})
    started = time.perf_counter()
    for _ in range(CALLS):
        await session.call_tool("echo", {"text": "x"})
    return (time.perf_counter() - started) / CALLS * 1e6


def _sdk_stdio():
    from mcp import ClientSession, StdioServerParameters
    from mcp.client.stdio import stdio_client

    argv = stdio_argv()

    async def main():
        async with stdio_client(StdioServerParameters(command=argv[0], args=argv[1:])) as (read, write):
            async with ClientSession(read, write) as session:
                return await _sdk_calls(session)

    return anyio.run(main)


def _sdk_http(url):
    from mcp import ClientSession
    from mcp.client.streamable_http import streamablehttp_client

    async def main():
        async with streamablehttp_client(url) as (read, write, _):
            async with ClientSession(read, write) as session:
                return await _sdk_calls(session)

    return anyio.run(main)


IN_FLIGHT = 1000
GATHERING_SERVER = SERVER.parent / "gathering_server.py"


# Just the tool calls: the run's input already holds the model turn that asks for
# one, so no model (and no Python provider, which takes a blocking-call thread
# of its own) is in the figures.
DISPATCH_ONLY = {
    "channels": {"messages": {"reducer": "append", "default": []}},
    "nodes": {"tools": {"type": "tool_dispatch"}},
    "edges": [{"from": "__start__", "to": "tools"}, {"from": "tools", "to": "__end__"}],
}
ASKS_FOR_SLEEP = {"messages": [{"role": "assistant", "content": "",
                                "tool_calls": [{"id": "c1", "name": "sleep", "arguments": "{}"}]}]}


def _stdio_in_flight():
    """IN_FLIGHT awaitable runs, each calling the reentrant stdio tool "sleep" once:
    seconds for all of them and the peak thread count of the process meanwhile."""
    client = tv.mcp.MCPClient([sys.executable, str(GATHERING_SERVER), "0", "1"])
    client.initialize()
    engine = tv.GraphEngine.compile(DISPATCH_ONLY, tv.NodeContext(tools=client.get_tools(), model="m"), None)
    registry = tv.ToolExecutionPolicyRegistry()
    policy = tv.ToolExecutionPolicy()
    policy.concurrency = tv.ToolConcurrency.Reentrant
    registry.upsert("sleep", policy)
    engine.set_tool_execution_controller(tv.ToolExecutionController(registry))
    peak = 0
    done = threading.Event()

    def watch():
        nonlocal peak
        while not done.wait(0.01):
            peak = max(peak, len(os.listdir("/proc/self/task")))

    async def runs():
        await asyncio.gather(*(engine.run_async(tv.RunConfig(thread_id=f"t{n}", input=ASKS_FOR_SLEEP))
                               for n in range(IN_FLIGHT)))

    watcher = threading.Thread(target=watch)
    watcher.start()
    started = time.perf_counter()
    asyncio.run(runs())
    elapsed = time.perf_counter() - started
    done.set()
    watcher.join()
    return elapsed, peak - 1  # the watcher is the bench's, not the engine's


def run():
    seconds, threads = _stdio_in_flight()
    rows = [
        (f"mcp: stdio, {IN_FLIGHT} runs calling a reentrant tool answering after 1 s, time", seconds, "s"),
        (f"mcp: stdio, {IN_FLIGHT} runs calling a reentrant tool answering after 1 s, peak threads "
         f"(target at most {2 * os.cpu_count() + 16})", threads, "threads"),
        ("mcp: call_tool round trip, stdio, tovaline", _ours(tv.mcp.MCPClient(stdio_argv())), "us"),
        ("mcp: call_tool round trip, stdio, mcp SDK client", _sdk_stdio(), "us"),
    ]
    for form in ("sse", "json"):
        server = HttpServer(form)
        try:
            rows.append((f"mcp: call_tool round trip, HTTP ({form}), tovaline", _ours(tv.mcp.MCPClient(server.url)), "us"))
            rows.append((f"mcp: call_tool round trip, HTTP ({form}), mcp SDK client", _sdk_http(server.url), "us"))
        finally:
            server.close()
    return rows


if __name__ == "__main__":
    for name, figure, unit in run():
        print(f"{name}: {figure:.1f} {unit}")
