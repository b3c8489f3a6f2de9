"""MCPClient against real servers, over stdio and Streamable HTTP."""

import threading
import time

import pytest

import tovaline as tv
from conftest import stdio_argv

mcp = tv.mcp
ALL_TOOLS = 25


def test_initialize_result(client):
    assert client.initialize() is True  # a second call changes nothing
    assert client.is_initialized()
    result = client.get_initialize_result()
    assert result.protocol_version == "2025-11-25"
    assert result.server_info == {"name": "test-server", "version": "1.0.0"}
    assert result.instructions == "Tools for the tests."
    assert "tools" in result.capabilities
    assert result.raw["protocolVersion"] == "2025-11-25"


def test_initialize_passes_the_client_name(make_client):
    client = make_client()
    assert not client.is_initialized()
    with pytest.raises(mcp.MCPError, match="not initialised"):
        client.get_initialize_result()
    assert client.initialize("tests") is True


def test_calls_before_initialize_make_the_handshake(make_client):
    client = make_client()
    assert client.call_tool("echo", {"text": "first"})["content"][0]["text"] == "first"
    assert client.is_initialized()


def test_list_tools_pages(client):
    first = client.list_tools()
    assert [t.name for t in first.tools][:3] == ["echo", "add", "fail"]
    assert (len(first.tools), first.next_cursor) == (10, "10")
    second = client.list_tools("10")
    assert second.tools[0].name == "filler_02" and second.next_cursor == "20"
    last = client.list_tools(second.next_cursor)
    assert (len(last.tools), last.next_cursor) == (5, None)
    assert last.raw == {"tools": [t.raw for t in last.tools]}
    # An empty cursor is sent as given (the server reads it as the start).
    assert client.list_tools("").tools[0].name == "echo"


def test_every_page_and_every_tool(client):
    definitions = client.get_tool_definitions()
    assert [d.name for d in definitions][:8] == ["echo", "add", "fail", "slow", "meet", "pid", "die", "picture"]
    assert len(definitions) == ALL_TOOLS
    tools = client.get_tools()
    assert [t.get_name() for t in tools] == [d.name for d in definitions]
    assert all(isinstance(t, mcp.MCPTool) and isinstance(t, tv.Tool) for t in tools)


@pytest.mark.parametrize(
    "arguments, reply",
    [({"text": "hi"}, "hi"), (None, ""), ({}, "")],
)
def test_call_tool_returns_the_raw_envelope(client, arguments, reply):
    result = client.call_tool("echo", arguments) if arguments is not None else client.call_tool("echo")
    assert result == {"content": [{"type": "text", "text": reply}], "isError": False}


def test_call_tool_result_keeps_every_field(client):
    result = client.call_tool_result("add", {"a": 2, "b": 3})
    assert (result.is_error, result.structured_content) == (False, {"sum": 5})
    assert result.content[0]["type"] == "text"
    assert result.raw["structuredContent"] == {"sum": 5}
    assert result.meta == {}
    picture = client.call_tool_result("picture")
    assert [item["type"] for item in picture.content] == ["text", "image"]


def test_a_failing_tool_is_data(client):
    result = client.call_tool_result("fail")
    assert result.is_error
    assert "failed on purpose" in result.content[0]["text"]


def test_json_rpc_failures_raise(client):
    # A list is sent unchanged; the server refuses arguments that are not an object.
    with pytest.raises(mcp.MCPError, match=r"error -32602"):
        client.call_tool_result("echo", [1, 2])
    with pytest.raises(mcp.MCPError, match=r"error -32602"):
        client.call_tool("echo", "text")
    # The session goes on.
    assert client.call_tool("echo", {"text": "after"})["content"][0]["text"] == "after"


def test_mcp_tool_methods(client):
    echo = client.get_tools()[0]
    chat = echo.get_definition()
    assert (chat.name, chat.description) == ("echo", "Returns its text.")
    assert chat.parameters == {"type": "object", "properties": {"text": {"type": "string"}}}
    chat.name = "changed"
    assert echo.get_definition().name == "echo"
    result = echo.execute_result({"text": "direct"})
    assert result.content == [{"type": "text", "text": "direct"}]
    assert echo.execute_result().content == [{"type": "text", "text": ""}]


def test_mcp_definition_keeps_its_tool_and_session_alive(make_client):
    client = make_client()
    definition = client.get_tools()[3].get_mcp_definition()
    del client
    assert definition.name == "slow"
    assert definition.input_schema["properties"] == {"seconds": {"type": "number"}}


def test_other_threads_run_while_a_call_waits(client):
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.01)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        client.call_tool("slow", {"seconds": 0.5})
    finally:
        stop.set()
        ticker.join()
    assert len(ticks) > 5


def test_calls_from_two_threads_overlap(client):
    answers = []
    threads = [threading.Thread(target=lambda: answers.append(client.call_tool("meet"))) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=30)
    assert [a["content"][0]["text"] for a in answers] == ["met", "met"]


@pytest.mark.parametrize("reply_form", ["sse", "json"])
def test_a_timeout_ends_the_wait(http_servers, reply_form):
    config = mcp.MCPClientConfig()
    config.request_timeout = 0.3
    client = mcp.MCPClient(http_servers(reply_form).url, config)
    started = time.monotonic()
    with pytest.raises(mcp.MCPError, match="did not answer 'tools/call' within 300 ms"):
        client.call_tool("slow", {"seconds": 5})
    assert time.monotonic() - started < 4
    assert client.call_tool("echo", {"text": "still here"})["content"][0]["text"] == "still here"


def test_a_catalogue_that_repeats_its_cursor_fails():
    client = mcp.MCPClient(stdio_argv("--repeat-cursor"))
    assert client.list_tools().next_cursor == "again"
    with pytest.raises(mcp.MCPError, match="repeats a page cursor"):
        client.get_tools()


def test_a_catalogue_that_never_ends_fails_before_it_fills_the_memory():
    client = mcp.MCPClient(stdio_argv("--endless-catalogue"))
    with pytest.raises(mcp.MCPError, match="the tool catalogue is larger than 67108864 bytes"):
        client.get_tools()


def test_a_server_without_tools():
    client = mcp.MCPClient(stdio_argv("--no-tools"))
    assert client.get_tools() == []
    assert client.get_tool_definitions() == []
