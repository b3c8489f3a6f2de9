"""MCP tools inside compiled agent graphs."""

import os
import sys
import time

import pytest

import tovaline as tv

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "agents"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "graph"))
from agent_helpers import AGENT, ScriptedProvider, ask, reply  # noqa: E402
from engine_helpers import chain, compile_graph, node_type, seconds_to_cancel  # noqa: E402


def compile_agent(provider, tools, controller=None):
    ctx = tv.NodeContext(provider=provider, tools=tools, model="m", instructions="be brief")
    return compile_context(ctx, controller)


def compile_context(ctx, controller=None):
    engine = tv.GraphEngine.compile(AGENT, ctx, None)
    if controller is not None:
        engine.set_tool_execution_controller(controller)
    return engine


def tool_replies(result):
    return [m["content"] for m in result.output["messages"] if m["role"] == "tool"]


def test_a_graph_runs_mcp_tools_after_the_client_and_list_are_gone(make_client):
    client = make_client()
    provider = ScriptedProvider(
        reply(calls=[("c1", "echo", '{"text": "hi"}'), ("c2", "add", '{"a": 1, "b": 2}'), ("c3", "fail", "{}"),
                     ("c4", "picture", "{}")]),
        reply("done"),
    )
    engine = compile_agent(provider, client.get_tools())
    del client
    result = engine.run(ask("go"))
    assert tool_replies(result) == [
        "hi",
        '{\n  "sum": 3\n}',
        "error: the tool failed on purpose",
        'a picture\n{"type":"image","data":"AAAA","mimeType":"image/png"}',
    ]
    assert provider.requests[0]["tools"][:3] == ["echo", "add", "fail"]


def test_mcp_tools_mix_with_python_tools(make_client):
    class Local:
        def get_definition(self):
            return tv.ChatTool("local", "a Python tool", {"type": "object"})

        def get_name(self):
            return "local"

        def execute(self, args):
            return "from Python"

    client = make_client()
    provider = ScriptedProvider(reply(calls=[("c1", "local", "{}"), ("c2", "echo", '{"text": "from MCP"}')]),
                                reply("done"))
    ctx = tv.NodeContext(provider=provider, model="m")
    ctx._pytools = [Local()] + client.get_tools()  # how a graph takes Python tool objects too
    engine = compile_context(ctx)
    assert tool_replies(engine.run(ask("go"))) == ["from Python", "from MCP"]


def test_reentrant_mcp_calls_overlap(make_client):
    client = make_client()
    policy = tv.ToolExecutionPolicy()
    policy.concurrency = tv.ToolConcurrency.Reentrant
    registry = tv.ToolExecutionPolicyRegistry()
    registry.upsert("meet", policy)
    provider = ScriptedProvider(reply(calls=[("c1", "meet", "{}"), ("c2", "meet", "{}")]), reply("done"))
    engine = compile_agent(provider, client.get_tools(), tv.ToolExecutionController(registry))
    # "meet" answers "met" only when the other call is in flight at the same time.
    assert tool_replies(engine.run(ask("go"))) == ["met", "met"]


def test_cancelling_the_run_ends_a_tool_call_in_flight(make_client):
    client = make_client()
    provider = ScriptedProvider(reply(calls=[("c1", "slow", '{"seconds": 30}')]), reply("done"))
    engine = compile_agent(provider, client.get_tools())
    assert seconds_to_cancel(engine, ask("go")) < 10
    # The session goes on.
    assert client.call_tool("echo", {"text": "after"})["content"][0]["text"] == "after"


def test_cancelling_the_run_ends_a_client_call_made_by_a_python_node(make_client):
    client = make_client()
    client.initialize()

    def call_slow(name, input):
        client.call_tool("slow", {"seconds": 8})  # short: the server finishes it before it can shut down

    engine = compile_graph(chain("call", node=node_type(call_slow)))
    assert seconds_to_cancel(engine, tv.RunConfig(thread_id="t")) < 5


def seconds_to_deadline(engine, config):
    """Runs `engine` with a 500 ms deadline (and a caller's token nobody cancels); the
    run must fail as past its deadline. Returns how long it took."""
    config.cancel_token = tv.CancelToken()
    started = time.monotonic()
    with pytest.raises(RuntimeError, match="run deadline passed"):
        engine.run(config, tv.RunMetadata(timeout_ms=500))
    return time.monotonic() - started


def test_the_runs_deadline_ends_a_tool_call_in_flight(make_client):
    client = make_client()
    provider = ScriptedProvider(reply(calls=[("c1", "slow", '{"seconds": 30}')]), reply("done"))
    assert seconds_to_deadline(compile_agent(provider, client.get_tools()), ask("go")) < 10


def test_the_runs_deadline_ends_a_client_call_made_by_a_python_node(make_client):
    client = make_client()
    client.initialize()

    def call_slow(name, input):
        client.call_tool("slow", {"seconds": 8})

    engine = compile_graph(chain("call", node=node_type(call_slow)))
    assert seconds_to_deadline(engine, tv.RunConfig(thread_id="t")) < 5
