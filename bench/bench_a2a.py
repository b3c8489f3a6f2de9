"""A2A message/send round trip against one local agent, side by side with the
a2a-sdk's own client.

The agent (the a2a-sdk server with the tests' echo agent, answering each
message with a message) runs in a child process, so it never competes for this
process's interpreter lock. Our client opens a connection per call; the
a2a-sdk client runs on an asyncio loop over one keep-alive httpx client, as it
is meant to be used.
"""

import asyncio
import pathlib
import subprocess
import sys
import time
import uuid

ROUNDS = 300
HERE = pathlib.Path(__file__).resolve().parent
AGENTS = HERE.parent / "tests" / "a2a"


def _serve():
    """Child process: the test agents on a free port, printed on stdout."""
    sys.path.insert(0, str(AGENTS))
    from a2a_agents import AgentServer

    server = AgentServer()
    print(server.port, flush=True)
    sys.stdin.read()  # until the parent closes our input
    server.close()


def _per_call_us(call, rounds=ROUNDS):
    call()  # warm up: card fetched, code paths paged in
    started = time.perf_counter()
    for _ in range(rounds):
        call()
    return (time.perf_counter() - started) / rounds * 1e6


def _sdk_rounds(url, rounds=ROUNDS):
    import httpx
    from a2a.client import ClientConfig, ClientFactory
    from a2a.client.card_resolver import A2ACardResolver
    from a2a.types import Message, Part, Role, TextPart

    async def main():
        async with httpx.AsyncClient() as http:
            card = await A2ACardResolver(http, url).get_agent_card()
            client = ClientFactory(ClientConfig(streaming=False, httpx_client=http)).create(card)

            async def once():
                message = Message(role=Role.user, parts=[Part(root=TextPart(text="hi"))],
                                  message_id=uuid.uuid4().hex)
                async for _ in client.send_message(message):
                    pass

            await once()
            started = time.perf_counter()
            for _ in range(rounds):
                await once()
            return (time.perf_counter() - started) / rounds * 1e6

    return asyncio.run(main())


def run():
    from tovaline_engine import _tovaline as tv

    server = subprocess.Popen([sys.executable, __file__, "serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    try:
        url = f"http://127.0.0.1:{server.stdout.readline().strip()}/echo"
        client = tv.a2a.A2AClient(url)
        ours = _per_call_us(lambda: client.send_message("hi"))
        sdk = _sdk_rounds(url)
        return [
            ("a2a: send_message round trip, A2AClient (connection per call)", ours, "us"),
            ("a2a: send_message round trip, a2a-sdk client (keep-alive)", sdk, "us"),
        ]
    finally:
        server.stdin.close()
        server.wait(timeout=30)


if __name__ == "__main__" and sys.argv[1:] == ["serve"]:
    _serve()
