"""A small stdio MCP server on plain asyncio, quick enough that the client is what
a test or a bench measures.

    gathering_server.py N [DELAY]

"gather" holds its answer (its "tag" argument) until N gather calls are open
and "release" is called; release answers them in the reverse of their order,
then itself. "opened" answers once N gather calls are open. "sleep" answers
after DELAY seconds (default 1), each call on its own. "hang" never answers;
"die" ends the server at once, answering nothing."""

import asyncio
import json
import os
import sys

TOOLS = ["gather", "opened", "release", "sleep", "hang", "die"]


class Server:
    def __init__(self, wanted, delay):
        self.wanted = wanted
        self.delay = delay
        self.gathered = []  # (id, tag) in arrival order
        self.all_open = asyncio.Event()
        self.writer = None

    def send(self, message):
        self.writer.write((json.dumps(message) + "\n").encode())

    def answer(self, request_id, result):
        self.send({"jsonrpc": "2.0", "id": request_id, "result": result})

    def text(self, request_id, text):
        self.answer(request_id, {"content": [{"type": "text", "text": str(text)}]})

    async def sleep_then_answer(self, request_id):
        await asyncio.sleep(self.delay)
        self.text(request_id, "slept")

    async def when_open(self, request_id):
        await self.all_open.wait()
        self.text(request_id, len(self.gathered))

    def call(self, request_id, name, arguments):
        if name == "gather":
            self.gathered.append((request_id, arguments.get("tag")))
            if len(self.gathered) >= self.wanted:
                self.all_open.set()
        elif name == "opened":
            asyncio.ensure_future(self.when_open(request_id))
        elif name == "release":
            for gathered_id, tag in reversed(self.gathered):
                self.text(gathered_id, tag)
            self.text(request_id, len(self.gathered))
            self.gathered.clear()
        elif name == "sleep":
            asyncio.ensure_future(self.sleep_then_answer(request_id))
        elif name == "die":
            os._exit(3)
        # "hang" is never answered

    def handle(self, message):
        method, request_id = message.get("method"), message.get("id")
        if request_id is None:
            return  # a notification
        if method == "initialize":
            self.answer(request_id, {"protocolVersion": message["params"]["protocolVersion"], "capabilities": {"tools": {}},
                                     "serverInfo": {"name": "gathering", "version": "1"}})
        elif method == "tools/list":
            self.answer(request_id, {"tools": [{"name": name, "inputSchema": {"type": "object"}} for name in TOOLS]})
        elif method == "tools/call":
            self.call(request_id, message["params"]["name"], message["params"].get("arguments") or {})
        else:
            self.send({"jsonrpc": "2.0", "id": request_id, "error": {"code": -32601, "message": "Method not found"}})

    async def serve(self):
        loop = asyncio.get_running_loop()
        reader = asyncio.StreamReader(limit=1 << 24)
        await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
        transport, protocol = await loop.connect_write_pipe(asyncio.streams.FlowControlMixin, sys.stdout)
        self.writer = asyncio.StreamWriter(transport, protocol, reader, loop)
        while line := await reader.readline():
            self.handle(json.loads(line))
            await self.writer.drain()


if __name__ == "__main__":
    asyncio.run(Server(int(sys.argv[1]), float(sys.argv[2]) if len(sys.argv) > 2 else 1.0).serve())
