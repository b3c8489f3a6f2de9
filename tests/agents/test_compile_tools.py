"""GraphEngine.compile gives the engine its own adapters for ctx._pytools."""

import gc
import sys

import pytest

import tovaline as tv

from agent_helpers import AGENT, ScriptedProvider, passthrough_graph, reply


class Tool:
    def get_definition(self):
        return tv.ChatTool("t", "", {})

    def get_name(self):
        return "t"

    def execute(self, args):
        return "ok"


def test_the_engine_keeps_python_tools_alive_and_releases_them_with_it():
    tool = Tool()
    before = sys.getrefcount(tool)
    ctx = tv.NodeContext()
    ctx._pytools = [tool]
    engine = tv.GraphEngine.compile(passthrough_graph(), ctx)
    del ctx
    engine._pycontext = None  # only the engine's own adapter still holds the tool
    assert sys.getrefcount(tool) == before + 1
    del engine
    gc.collect()
    assert sys.getrefcount(tool) == before


def test_pytools_that_cannot_be_iterated_fail_compile_and_release_what_was_wrapped():
    tool = Tool()
    before = sys.getrefcount(tool)

    def items():
        yield tool
        raise ValueError("broken tool list")

    ctx = tv.NodeContext()
    ctx._pytools = items()
    with pytest.raises(ValueError, match="broken tool list"):
        tv.GraphEngine.compile(passthrough_graph(), ctx)
    ctx._pytools = 7
    with pytest.raises(TypeError):
        tv.GraphEngine.compile(passthrough_graph(), ctx)
    del ctx
    gc.collect()
    assert sys.getrefcount(tool) == before


class ListedTool(Tool):
    """Answers get_definition with a fresh view of an element of a list it owns."""

    def __init__(self):
        self.params = tv.CompletionParams(tools=[tv.ChatTool("listed", "kept in a list", {"type": "object"})])

    def get_definition(self):
        return self.params.tools[0]


def test_a_definition_that_is_a_list_element_is_copied_not_emptied():
    tool = ListedTool()
    ctx = tv.NodeContext(provider=ScriptedProvider(reply("done")), model="m")
    ctx._pytools = [tool]
    engine = tv.GraphEngine.compile(AGENT, ctx)
    engine.run(tv.RunConfig(thread_id="t", input={"messages": [{"role": "user", "content": "hi"}]}))
    kept = tool.params.tools[0]
    assert (kept.name, kept.description, kept.parameters) == ("listed", "kept in a list", {"type": "object"})


class Named(Tool):
    def __init__(self, name):
        self.name = name

    def get_definition(self):
        return tv.ChatTool(self.name, "", {"type": "object"})

    def get_name(self):
        return self.name

    def execute(self, args):
        return f"{self.name} ran"


def test_tools_given_to_the_context_and_pytools_both_reach_the_model_and_the_tool_node(internals):
    provider = ScriptedProvider(reply(calls=[("c1", "search", '{"q": 1}'), ("c2", "local", "{}")]), reply("done"))
    ctx = tv.NodeContext(provider=provider, model="m", tools=[internals.engine_tool("search")])
    ctx._pytools = [Named("local")]
    engine = tv.GraphEngine.compile(AGENT, ctx)
    output = engine.run(tv.RunConfig(thread_id="t", input={"messages": [{"role": "user", "content": "hi"}]})).output
    assert provider.requests[0]["tools"] == ["search", "local"]
    assert [m["content"] for m in output["messages"] if m["role"] == "tool"] == ['{"q":1}', "local ran"]


@pytest.mark.parametrize("given, added", [(["search"], ["search"]), (["fetch", "search"], ["local", "search"])])
def test_a_tool_name_given_to_the_context_and_in_pytools_is_refused_at_compile(internals, given, added):
    ctx = tv.NodeContext(tools=[internals.engine_tool(name) for name in given])
    ctx._pytools = [Named(name) for name in added]
    with pytest.raises(ValueError, match="the tool 'search' is given both to tools= and in _pytools"):
        tv.GraphEngine.compile(passthrough_graph(), ctx)
