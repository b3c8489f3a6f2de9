"""MCP client: the round trip of one call_tool on each transport, ours beside the
`mcp` SDK's own Python client calling the same server (the test server of
tests/mcp, started in a child process for each client)."""

import pathlib
import sys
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


def run():
    rows = [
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
