"""The API key never reaches an error text, wherever a hostile server puts it:
in a name it chose (an extension or subprotocol its upgrade selected, a tool
it streamed), in the reason it closed with, in its error body. Each case is
tried on the four ways a provider is called, and each error still says what
was wrong."""

import asyncio

import pytest
from http_server import Reply
from http_wire import DIALECTS
from ws_server import frame, refusal

import tovaline as tv

LONG_KEY = "sk-proj-" + "0123456789abcdef" * 2 + "XYZ"  # 43 characters
CLAUDE = DIALECTS[2]
GRAPH = {
    "channels": {"messages": {"reducer": "append", "default": []}},
    "nodes": {"agent": {"type": "llm_call"}},
    "edges": [{"from": "__start__", "to": "agent"}, {"from": "agent", "to": "__end__"}],
}


def echoed(before):
    """The key after `before` bytes of padding: where a name is cut short, the key straddles the cut."""
    return "x" * before + LONG_KEY


def leaked_parts(message, width=8):
    return sorted({LONG_KEY[i:i + width] for i in range(len(LONG_KEY) - width + 1) if LONG_KEY[i:i + width] in message})


# --- How each case's server echoes the key, and what the error must still say --

def selects(header, value):
    def arrange(ws_server, model_server):
        ws_server.reply_headers.append((header, value))
        return ws_server.base_url, "openai-responses", True
    return arrange


def closes_with_reason(ws_server, model_server):
    reason = echoed(70).encode()  # a close reason holds at most 123 bytes
    ws_server.script([frame(0x8, (1011).to_bytes(2, "big") + reason)])
    return ws_server.base_url, "openai-responses", True


def refuses_upgrade(ws_server, model_server):
    ws_server.refusals.append(refusal(401, {"error": {"message": echoed(490)}}))
    return ws_server.base_url, "openai-responses", True


def streams_tool_named(name):
    def arrange(ws_server, model_server):
        start = {"type": "content_block_start", "index": 0,
                 "content_block": {"type": "tool_use", "id": "call_1", "name": name, "input": {}}}
        delta = {"type": "content_block_delta", "index": 0, "delta": {"type": "input_json_delta", "partial_json": "{not json"}}
        blocks = [("content_block_start", start), ("content_block_delta", delta),
                  ("content_block_stop", {"type": "content_block_stop", "index": 0})]
        model_server.script(Reply(stream=CLAUDE._frame(blocks, "tool_use")))
        return model_server.url, "claude", False
    return arrange


def streams_error_event(ws_server, model_server):
    ws_server.script([{"type": "error", "error": {"message": echoed(490)}}])
    return ws_server.base_url, "openai-responses", True


CASES = [
    ("selected extension", selects("Sec-WebSocket-Extensions", echoed(70)),
     "WebSocket server selected extension 'xxx"),
    ("selected extension list", selects("Sec-WebSocket-Extensions", "=" + echoed(70)),
     "WebSocket server selected extension list '=xxx"),
    ("selected subprotocol", selects("Sec-WebSocket-Protocol", echoed(70)),
     "WebSocket server selected subprotocol 'xxx"),
    ("close reason", closes_with_reason, "WebSocket closed by the server (code 1011): xxx"),
    ("refused upgrade", refuses_upgrade, "HTTP 401: xxx"),
    ("error event", streams_error_event, "stream error: xxx"),
    ("streamed tool name", streams_tool_named(LONG_KEY), "claude: streamed arguments are not JSON for tool: ***"),
    ("long streamed tool name", streams_tool_named(echoed(490)), "claude: streamed arguments are not JSON for tool: xxx"),
]


# --- The four ways a provider is called -----------------------------------------

def ask():
    return tv.CompletionParams(messages=[tv.ChatMessage("user", "hi")], model="m")


def run_config():
    config = tv.RunConfig(thread_id="t", input={"messages": [{"role": "user", "content": "hi"}]})
    config.stream_mode = tv.StreamMode.TOKENS  # the node streams, as the other paths do
    return config


def blocking(provider, internals):
    provider.complete_stream(ask(), lambda chunk: None)


def awaited(provider, internals):
    internals.await_completion(provider, ask(), True)


def engine_run(provider, internals):
    engine = tv.GraphEngine.compile(GRAPH, tv.NodeContext(provider=provider, model="m"))
    engine.run_stream(run_config(), lambda event: None)


def run_async(provider, internals):
    engine = tv.GraphEngine.compile(GRAPH, tv.NodeContext(provider=provider, model="m"))

    async def run():
        return await engine.run_stream_async(run_config(), lambda event: None)

    asyncio.run(run())


PATHS = [blocking, awaited, engine_run, run_async]


@pytest.mark.parametrize("path", PATHS, ids=[p.__name__ for p in PATHS])
@pytest.mark.parametrize("arrange, says", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_no_part_of_the_key_reaches_the_error(ws_server, model_server, internals, arrange, says, path):
    base_url, schema, websocket = arrange(ws_server, model_server)
    provider = tv.SchemaProvider(schema, api_key=LONG_KEY, base_url_override=base_url, allow_insecure_loopback=True,
                                 use_websocket=websocket, timeout_seconds=5)
    with pytest.raises(RuntimeError) as info:
        path(provider, internals)
    message = str(info.value)
    assert leaked_parts(message) == [], message
    assert says in message
