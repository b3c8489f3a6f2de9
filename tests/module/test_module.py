"""Import and start-up of the native module."""

import inspect
import pathlib
import subprocess
import sys
import textwrap

import pytest


def test_module_attributes(native):
    assert native.__version__ == "0.12.1"
    assert native._HAVE_LIBCURL is True
    assert native.__doc__ == (
        "Tovaline C++ engine \u2014 Python bindings.\n\n"
        "This module is the C extension; the public Python surface is\n"
        "the `tovaline` package, which re-exports the symbols below.\n"
    )


def test_reimport_gives_the_cached_module(native):
    name = "tovaline_engine._tovaline"
    saved = sys.modules.pop(name)
    try:
        import importlib

        again = importlib.import_module(name)
        assert again is saved
    finally:
        sys.modules[name] = saved


def test_submodules_and_their_docstrings(native):
    assert native.mcp.__doc__ == (
        "MCP (Model Context Protocol) client \u2014 connect to a remote tool server, discover its "
        "catalogue, and hand the tools straight to a graph node."
    )
    assert native.a2a.__doc__.startswith(
        "Agent-to-Agent protocol \u2014 call remote agents via JSON-RPC over Streamable HTTP. "
        "AgentCard discovery, message/send, tasks/get, tasks/cancel."
    )
    assert sys.modules["tovaline_engine._tovaline.mcp"] is native.mcp
    assert sys.modules["tovaline_engine._tovaline.a2a"] is native.a2a


@pytest.mark.parametrize(
    "owner, name, base",
    [
        ("", "HookBoundaryBlocked", Exception),
        ("", "ContextBudgetBlocked", Exception),
        ("mcp", "MCPError", RuntimeError),
    ],
)
def test_registered_exception_classes(native, owner, name, base):
    cls = getattr(getattr(native, owner) if owner else native, name)
    assert cls.__bases__ == (base,)


def test_import_in_a_subinterpreter_is_refused():
    # Run in a fresh process: a sub-interpreter is created next to the main one.
    script = textwrap.dedent(
        """
        import _interpreters
        interp = _interpreters.create()
        failure = _interpreters.exec(interp, "import tovaline_engine._tovaline")
        print(failure.type.__name__ if failure else "imported")
        print(failure.msg if failure else "")
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    kind, message = out.stdout.splitlines()[:2]
    assert kind == "ImportError"
    assert "does not support loading in subinterpreters" in message


# A subinterpreter that shares the interpreter lock (as WSGI hosts make them)
# skips the check an isolated one makes: the module refuses it itself, whichever
# interpreter imports it first, and the main interpreter runs graphs regardless.
@pytest.mark.timeout(120)
@pytest.mark.parametrize("order", ["main first", "subinterpreter first"])
@pytest.mark.parametrize("how", ["run_in_subinterp", "legacy interpreters"])
def test_a_subinterpreter_sharing_the_lock_is_refused_and_the_main_interpreter_runs(how, order):
    pytest.importorskip("_testcapi" if how == "run_in_subinterp" else "_interpreters")
    child = pathlib.Path(__file__).with_name("subinterpreter_child.py")
    out = subprocess.run([sys.executable, str(child), how, order], capture_output=True, text=True, timeout=100)
    assert out.returncode == 0, out.stderr
    *before, refusal, after = out.stdout.splitlines()
    assert before == (["hello"] if order == "main first" else [])
    assert refusal.startswith("refused: tovaline_engine._tovaline cannot be imported in a subinterpreter")
    assert after == "hello"

def test_public_package_reexports(native):
    import tovaline

    assert tovaline.HookBoundaryBlocked is native.HookBoundaryBlocked
    assert issubclass(tovaline.GraphNode, object)
    assert tovaline.NodeInterrupt("why", {"a": 1}).value == {"a": 1}
    assert tovaline.RateLimitError("slow down").retry_after_seconds is None


def test_safe_set_future_helpers_skip_done_futures(native):
    import asyncio

    loop = asyncio.new_event_loop()
    try:
        pending, cancelled = loop.create_future(), loop.create_future()
        cancelled.cancel()
        native._safe_set_future_result(pending, 42)
        native._safe_set_future_result(cancelled, 42)
        native._safe_set_future_exception(cancelled, ValueError("late"))
        assert pending.result() == 42
        assert cancelled.cancelled()

        failed = loop.create_future()
        native._safe_set_future_exception(failed, ValueError("boom"))
        native._safe_set_future_result(failed, 1)
        with pytest.raises(ValueError, match="boom"):
            failed.result()
    finally:
        loop.close()


def test_graph_node_subclass_runs_in_a_graph():
    import tovaline as tv

    class Greeter(tv.GraphNode):
        def run(self, input):
            return tv.ChannelWrite("greeting", f"hello from {self.get_name()} ({self.config['tone']})")

    tv.NodeFactory.register_type("greeter_for_base_class_test", lambda name, config, ctx: Greeter(name, config, ctx))
    engine = tv.GraphEngine.compile(
        {
            "channels": {"greeting": {}},
            "nodes": {"hi": {"type": "greeter_for_base_class_test", "config": {"tone": "warm"}}},
            "edges": [{"from": "__start__", "to": "hi"}, {"from": "hi", "to": "__end__"}],
        },
        tv.NodeContext(),
    )
    assert engine.run(tv.RunConfig()).output["greeting"] == "hello from hi (warm)"


def test_provider_namespace(native):
    import tovaline_engine

    assert tovaline_engine.llm.Provider is native.Provider
    assert tovaline_engine.llm.OpenAIProvider is native.OpenAIProvider
    assert set(tovaline_engine.llm.__all__) >= {"ChatMessage", "CompletionParams", "RateLimitedProvider"}


def test_every_property_setter_names_its_record_self(native):
    # help() shows one signature shape for every writable property of the module.
    modules = [native] + [m for m in vars(native).values() if inspect.ismodule(m)]
    setters = [(cls.__qualname__, name, member.fset.__doc__) for module in modules
               for cls in vars(module).values() if isinstance(cls, type)
               for name, member in vars(cls).items() if isinstance(member, property) and member.fset is not None]
    assert len(setters) > 100
    assert [(cls, name) for cls, name, doc in setters if not doc.startswith("(self")] == []
