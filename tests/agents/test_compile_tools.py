"""GraphEngine.compile gives the engine its own adapters for ctx._pytools."""

import gc
import sys

import pytest

import tovaline as tv

from agent_helpers import passthrough_graph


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
