"""A chat-completions server on 127.0.0.1 for many model calls in flight at once.

`WaitingModelServer` starts it in a child process (asyncio, one thread: it never
competes for the test's interpreter lock, and its descriptors are not the
test's). It speaks HTTP/1.1 with keep-alive, and answers `POST .../chat/completions`
with a whole JSON reply, or an event stream in several pieces when the request
asks for `"stream": true` (the reply's text is "pong" either way). A GET that
asks to upgrade to a WebSocket gets the responses dialect's WebSocket mode: one
request message in, its events out as text messages ("po", "ng", then the
completed response), the connection kept for the next request. A whole reply
to a request that offers tools and does not end with a tool's result asks
for a call of the first tool (no arguments) instead. When it answers is what
a test chooses:

- `WaitingModelServer(answer_when_open=K)` holds every request until K are open
  at the same time, then answers all of them, and every later one at once: a
  client that cannot have K calls in flight never gets an answer, so a test
  that finishes has shown that K were.
- `WaitingModelServer(delay=1.0)` answers each request that long after it came
  (the benches' stand-in for a model).

- `WaitingModelServer()` holds every request until `release()`.

`release()` answers every request held, and every later one at once.
The server ends when the process that started it does (its standard input closes).
`stats()` (a GET of /stats) tells the most requests it ever held at once, the
requests answered and the connections the client closed. Use it as a context
manager, or call `close()`.
"""

import asyncio
import base64
import hashlib
import itertools
import json
import os
import pathlib
import resource
import subprocess
import sys
import threading
import urllib.request

REPLY = json.dumps({
    "choices": [{"index": 0, "message": {"role": "assistant", "content": "pong"}, "finish_reason": "stop"}],
    "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2},
}).encode()

def _tool_call_reply(name):
    return json.dumps({
        "choices": [{"index": 0, "finish_reason": "tool_calls", "message": {
            "role": "assistant", "content": None,
            "tool_calls": [{"id": "call_1", "type": "function", "function": {"name": name, "arguments": "{}"}}]}}],
        "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2},
    }).encode()


def _whole_reply(request):
    tools = request.get("tools") or []
    messages = request.get("messages") or []
    if tools and not (messages and messages[-1].get("role") == "tool"):
        return _tool_call_reply(tools[0]["function"]["name"])
    return REPLY


STREAM_PIECES = [
    b'data: {"choices":[{"index":0,"delta":{"role":"assistant","content":"po"}}]}\n\n',
    b'data: {"choices":[{"index":0,"delta":{"content":"ng"}}]}\n\n',
    b'data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}],'
    b'"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}}\n\n',
    b"data: [DONE]\n\n",
]


WS_EVENTS = [
    {"type": "response.output_text.delta", "delta": "po"},
    {"type": "response.output_text.delta", "delta": "ng"},
    {"type": "response.completed", "response": {
        "id": "resp_1", "status": "completed",
        "output": [{"type": "message", "role": "assistant", "content": [{"type": "output_text", "text": "pong"}]}],
        "usage": {"input_tokens": 1, "output_tokens": 1, "total_tokens": 2}}},
]


class WaitingModelServer:
    def __init__(self, answer_when_open=None, delay=None):
        if answer_when_open is not None and delay is not None:
            raise ValueError("give answer_when_open or delay, not both")
        args = (["--delay", str(delay)] if delay is not None
                else ["--answer-when-open", str(answer_when_open)] if answer_when_open is not None else ["--hold", "0"])
        self._child = subprocess.Popen([sys.executable, str(pathlib.Path(__file__).resolve()), *args],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        port = self._child.stdout.readline().strip()
        if not port:
            self._child.wait(10)
            raise RuntimeError("the model server did not start")
        self.base_url = f"http://127.0.0.1:{port}/v1"

    def stats(self):
        return json.loads(self._get("/stats"))

    def release(self):
        self._get("/release")

    def _get(self, path):
        with urllib.request.urlopen(self.base_url.removesuffix("/v1") + path, timeout=30) as reply:
            return reply.read()

    def close(self):
        if self._child.poll() is None:
            self._child.kill()
        self._child.wait(30)
        self._child.stdin.close()
        self._child.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _text_frame(text):
    """One unmasked text frame, as a server sends it."""
    payload = text.encode()
    size = len(payload)
    length = bytes([size]) if size < 126 else bytes([126]) + size.to_bytes(2, "big")
    return b"\x81" + length + payload


async def _read_frame(reader):
    """The opcode and payload of one masked frame, as a client sends it."""
    first, second = await reader.readexactly(2)
    size = second & 0x7F
    if size == 126:
        size = int.from_bytes(await reader.readexactly(2), "big")
    elif size == 127:
        size = int.from_bytes(await reader.readexactly(8), "big")
    mask = await reader.readexactly(4)
    payload = await reader.readexactly(size)
    return first & 0x0F, bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def _response(status, body, content_type):
    head = (f"HTTP/1.1 {status}\r\nContent-Type: {content_type}\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode()
    return head + body


class _Server:
    def __init__(self, answer_when_open, delay):
        self.answer_when_open = answer_when_open
        self.delay = delay
        self.open = 0
        self.most_open = 0
        self.answered = 0
        self.closed = 0
        self.all_open = asyncio.Event()

    async def serve(self, reader, writer):
        try:
            while True:
                try:
                    head = await reader.readuntil(b"\r\n\r\n")
                except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
                    return
                lines = head.decode("latin-1").split("\r\n")
                path = lines[0].split(" ")[1]
                headers = {}
                for line in lines[1:]:
                    name, _, value = line.partition(":")
                    headers[name.strip().lower()] = value.strip()
                length = int(headers.get("content-length", 0))
                body = await reader.readexactly(length) if length else b""
                key = headers.get("sec-websocket-key")
                if key is not None:
                    await self.serve_websocket(reader, writer, key)
                    return
                if path in ("/stats", "/release"):
                    if path == "/release":
                        self.all_open.set()
                    stats = {"most_open": self.most_open, "answered": self.answered, "closed": self.closed}
                    writer.write(_response("200 OK", json.dumps(stats).encode(), "application/json"))
                    continue
                await self.hold(reader)
                await self.answer(writer, json.loads(body or b"{}"))
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            self.closed += 1
            writer.close()

    async def serve_websocket(self, reader, writer, key):
        accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
        writer.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        while True:
            opcode, _ = await _read_frame(reader)
            if opcode == 0x8:  # close
                return
            await self.hold(reader)
            for event in WS_EVENTS:
                writer.write(_text_frame(json.dumps(event)))
                await writer.drain()
            self.answered += 1

    async def hold(self, reader):
        self.open += 1
        self.most_open = max(self.most_open, self.open)
        try:
            if self.delay is not None:
                await asyncio.sleep(self.delay)
                return
            if self.answer_when_open is not None and self.open >= self.answer_when_open:
                self.all_open.set()
            # A client that closes its connection meanwhile is seen at once: it
            # sends nothing else while it waits for its answer.
            released = asyncio.ensure_future(self.all_open.wait())
            hung_up = asyncio.ensure_future(reader.read(1))
            try:
                await asyncio.wait({released, hung_up}, return_when=asyncio.FIRST_COMPLETED)
            finally:
                released.cancel()
                hung_up.cancel()
                # Ended before the connection's next read: a watcher still
                # reading would refuse it, and drop a connection kept alive.
                await asyncio.gather(released, hung_up, return_exceptions=True)
            if not hung_up.cancelled():
                raise ConnectionError("the client closed its connection while it waited")
        finally:
            self.open -= 1

    async def answer(self, writer, request):
        if not request.get("stream", False):
            writer.write(_response("200 OK", _whole_reply(request), "application/json"))
        else:
            body = b"".join(STREAM_PIECES)
            writer.write(f"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: {len(body)}\r\n\r\n"
                         .encode())
            for piece in STREAM_PIECES:  # in pieces, as a model streams
                writer.write(piece)
                await writer.drain()
        await writer.drain()
        self.answered += 1


async def _main(answer_when_open, delay):
    server = _Server(answer_when_open, delay)
    listener = await asyncio.start_server(server.serve, "127.0.0.1", 0, backlog=8192)
    print(listener.sockets[0].getsockname()[1], flush=True)
    async with listener:
        await listener.serve_forever()


def one_call_agent(base_url, websocket=False):
    """An engine whose one node asks the model at `base_url` once: through the
    built-in OpenAIProvider, or the responses dialect's WebSocket mode."""
    import tovaline as tv

    if websocket:
        provider = tv.SchemaProvider("openai-responses", api_key="sk-test", base_url_override=base_url,
                                     allow_insecure_loopback=True, use_websocket=True)
    else:
        provider = tv.OpenAIProvider(api_key="sk-test", base_url=base_url, allow_insecure_loopback=True)
    return tv.GraphEngine.compile(
        {
            "channels": {"messages": {"reducer": "append", "default": []}},
            "nodes": {"agent": {"type": "llm_call"}},
            "edges": [{"from": "__start__", "to": "agent"}, {"from": "agent", "to": "__end__"}],
        },
        tv.NodeContext(provider=provider, model="m"),
    )


_blocking_agents = itertools.count()


def blocking_agent(base_url, block, where):
    """An engine whose runs ask the model at `base_url`, then call `block()`:
    in a Python node after the model's answer (`where="node"`), or in a plain
    Python tool (policy Reentrant) the model asks for, whose result goes back
    to the model (`where="tool"`)."""
    import tovaline as tv

    name = f"blocks_{next(_blocking_agents)}"
    ctx = tv.NodeContext(provider=tv.OpenAIProvider(api_key="sk-test", base_url=base_url,
                                                    allow_insecure_loopback=True), model="m")
    channels = {"messages": {"reducer": "append", "default": []}}
    if where == "node":
        class Blocks:
            def run(self, input):
                block()
                return []

            def get_name(self):
                return name

        tv.NodeFactory.register_type(name, lambda node, config, context: Blocks())
        return tv.GraphEngine.compile(
            {"channels": channels, "nodes": {"agent": {"type": "llm_call"}, "work": {"type": name}},
             "edges": [{"from": "__start__", "to": "agent"}, {"from": "agent", "to": "work"},
                       {"from": "work", "to": "__end__"}]},
            ctx)

    class BlockingTool:
        def get_definition(self):
            return tv.ChatTool(name, "blocks for a while", {"type": "object"})

        def get_name(self):
            return name

        def execute(self, args):
            block()
            return "done"

    ctx._pytools = [BlockingTool()]
    engine = tv.GraphEngine.compile(
        {"channels": channels, "nodes": {"agent": {"type": "llm_call"}, "tools": {"type": "tool_dispatch"}},
         "edges": [{"from": "__start__", "to": "agent"},
                   {"from": "agent", "condition": "has_tool_calls", "routes": {"tools": "tools", "end": "__end__"}},
                   {"from": "tools", "to": "agent"}]},
        ctx)
    policy = tv.ToolExecutionPolicy()
    policy.concurrency = tv.ToolConcurrency.Reentrant
    registry = tv.ToolExecutionPolicyRegistry()
    registry.upsert(name, policy)
    engine.set_tool_execution_controller(tv.ToolExecutionController(registry))
    return engine


def _end_with_parent():
    # A parent that exits without closing the server (a crash, a test's
    # interpreter exit) closes the server's standard input with it.
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    threading.Thread(target=_end_with_parent, daemon=True).start()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    option, value = sys.argv[1], sys.argv[2]
    asyncio.run(_main(int(value) if option == "--answer-when-open" else None,
                      float(value) if option == "--delay" else None))
