"""An MCP server for the tests, built on the `mcp` SDK.

    python mcp_server.py stdio [--repeat-cursor | --no-tools | --endless-catalogue]
    python mcp_server.py http sse|json

Over HTTP it listens on a free port of 127.0.0.1 and prints that port as its
first line. Its catalogue has more than one page (PAGE_SIZE tools a page).
"""

import json
import os
import socket
import sys

import logging

import anyio
import mcp.types as types
from mcp.server.lowlevel import Server

PAGE_SIZE = 10
FILLERS = 17  # with the tools below: three pages

OBJECT = {"type": "object"}

# The SDK logs every refused request at length; the tests read the replies.
logging.disable(logging.WARNING)


def schema(**properties):
    return {"type": "object", "properties": properties}


TOOLS = [
    types.Tool(name="echo", title="Echo", description="Returns its text.", inputSchema=schema(text={"type": "string"})),
    types.Tool(
        name="add",
        description="Adds two numbers.",
        inputSchema=schema(a={"type": "number"}, b={"type": "number"}),
        outputSchema=schema(sum={"type": "number"}),
        annotations=types.ToolAnnotations(readOnlyHint=True),
        _meta={"origin": "tests"},
    ),
    types.Tool(name="fail", description="Always fails.", inputSchema=OBJECT),
    types.Tool(name="slow", description="Sleeps, then answers.", inputSchema=schema(seconds={"type": "number"})),
    types.Tool(name="meet", description="Waits until two calls are in flight.", inputSchema=OBJECT),
    types.Tool(name="pid", description="The server's process id.", inputSchema=OBJECT),
    types.Tool(name="die", description="Ends the server at once.", inputSchema=OBJECT),
    types.Tool(name="picture", description="Answers with an image.", inputSchema=OBJECT),
] + [types.Tool(name=f"filler_{i:02}", description="Fills the catalogue.", inputSchema=OBJECT) for i in range(FILLERS)]


def make_server(mode):
    server = Server("test-server", version="1.0.0", instructions="Tools for the tests.")
    in_flight = {"count": 0, "met": anyio.Event()}

    @server.list_tools()
    async def list_tools(request: types.ListToolsRequest) -> types.ListToolsResult:
        if mode == "--no-tools":
            return types.ListToolsResult(tools=[])
        cursor = request.params.cursor if request is not None and request.params is not None else None
        if mode == "--repeat-cursor":
            return types.ListToolsResult(tools=TOOLS[:1], nextCursor="again")
        if mode == "--endless-catalogue":  # a new cursor every time, and a 1 MiB tool on each page
            page = int(cursor or 0)
            tool = types.Tool(name=f"big_{page}", description="x" * (1 << 20), inputSchema=OBJECT)
            return types.ListToolsResult(tools=[tool], nextCursor=str(page + 1))
        if request is None:  # the SDK's own cache refresh
            return types.ListToolsResult(tools=TOOLS)
        start = int(cursor) if cursor else 0
        end = start + PAGE_SIZE
        return types.ListToolsResult(tools=TOOLS[start:end], nextCursor=str(end) if end < len(TOOLS) else None)

    @server.call_tool()
    async def call_tool(name, arguments):
        if name == "echo":
            return [types.TextContent(type="text", text=arguments.get("text", ""))]
        if name == "add":
            return {"sum": arguments["a"] + arguments["b"]}
        if name == "fail":
            raise RuntimeError("the tool failed on purpose")
        if name == "slow":
            await anyio.sleep(arguments.get("seconds", 1.0))
            return [types.TextContent(type="text", text="slept")]
        if name == "meet":
            in_flight["count"] += 1
            if in_flight["count"] >= 2:
                in_flight["met"].set()
            with anyio.move_on_after(10):
                await in_flight["met"].wait()
            return [types.TextContent(type="text", text="met" if in_flight["met"].is_set() else "alone")]
        if name == "pid":
            return [types.TextContent(type="text", text=str(os.getpid()))]
        if name == "die":
            os._exit(3)
        if name == "picture":
            return [
                types.TextContent(type="text", text="a picture"),
                types.ImageContent(type="image", data="AAAA", mimeType="image/png"),
            ]
        return [types.TextContent(type="text", text=json.dumps({"unknown": name}))]

    return server


async def run_stdio(mode):
    from mcp.server.stdio import stdio_server

    server = make_server(mode)
    async with stdio_server() as (read, write):
        await server.run(read, write, server.create_initialization_options())


def run_http(reply_form):
    import uvicorn
    from mcp.server.streamable_http_manager import StreamableHTTPSessionManager
    from starlette.applications import Starlette
    from starlette.routing import Mount

    manager = StreamableHTTPSessionManager(app=make_server(None), json_response=reply_form == "json")

    async def handle(scope, receive, send):
        await manager.handle_request(scope, receive, send)

    def lifespan(app):
        return manager.run()

    app = Starlette(routes=[Mount("/mcp", app=handle)], lifespan=lifespan)
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(64)
    print(sock.getsockname()[1], flush=True)
    config = uvicorn.Config(app, log_level="warning", lifespan="on")
    uvicorn.Server(config).run(sockets=[sock])


if __name__ == "__main__":
    if sys.argv[1] == "stdio":
        anyio.run(run_stdio, sys.argv[2] if len(sys.argv) > 2 else None)
    else:
        run_http(sys.argv[2])
