"""Python tools as the engine calls them: adapters, offloading, the tool thread pool."""

import os
import subprocess
import sys
import threading

import pytest

import tovaline_engine as te


class Echo:
    def __init__(self):
        self.threads = []

    def get_definition(self):
        return te._tovaline.ChatTool("echo", "echoes", {"type": "object"})

    def get_name(self):
        return "echo"

    def execute(self, args):
        self.threads.append(threading.get_ident())
        return "echo " + args["text"]


class SlowEcho(te.AsyncTool, Echo):
    pass


def test_plain_tool_runs_on_the_engine_thread_and_an_async_tool_on_the_pool(internals):
    plain, offloaded = Echo(), SlowEcho()
    result, engine_thread = internals.run_python_tool(plain, {"text": "hi"}, False)
    assert result == "echo hi"
    assert plain.threads == [engine_thread]

    result, engine_thread = internals.run_python_tool(offloaded, {"text": "there"}, True)
    assert result == "echo there"
    assert offloaded.threads[0] not in (engine_thread, threading.get_ident())
    assert internals.tool_thread_pool_size() is not None


class Raising(te.AsyncTool, Echo):
    def execute(self, args):
        raise KeyError("no such record")


@pytest.mark.parametrize("offload", [False, True])
def test_a_raising_tool_fails_the_awaiting_call_with_its_exception(internals, offload):
    with pytest.raises(KeyError, match="no such record"):
        internals.run_python_tool(Raising(), {}, offload)


class Returning(Echo):
    def __init__(self, value):
        super().__init__()
        self.value = value

    def execute(self, args):
        return self.value

    def get_name(self):
        return self.value

    def get_definition(self):
        return self.value


@pytest.mark.parametrize("value, expected", [("text", "text"), (b"raw", "raw"), (bytearray(b"ba"), "ba")])
def test_execute_and_get_name_take_str_bytes_and_bytearray(internals, value, expected):
    assert internals.python_tool_execute(Returning(value), {}) == expected
    assert internals.python_tool_name(Returning(value)) == expected


@pytest.mark.parametrize("value", [{"a": 1}, 3, None])
def test_execute_never_stringifies_other_results(internals, value):
    with pytest.raises(RuntimeError, match="Unable to cast"):
        internals.python_tool_execute(Returning(value), {})


class Lookup(Echo):
    """Returns a dict, as a newcomer does whose tool's answer is structured."""

    def get_name(self):
        return "lookup"

    def execute(self, args):
        return {"city": "Oslo"}


class NamelessLookup(Lookup):
    def get_name(self):
        raise RuntimeError("no name")


@pytest.mark.parametrize(
    "tool, told",
    [
        (Lookup(), "tool 'lookup' execute() returned a dict, not a str: "),
        (NamelessLookup(), "tool of class NamelessLookup execute() returned a dict, not a str: "),
    ],
)
def test_a_wrong_execute_result_names_the_tool_in_its_cause(internals, tool, told):
    with pytest.raises(RuntimeError, match=r"^Unable to cast Python instance of type <class 'dict'> to C\+\+ type") as raised:
        internals.python_tool_execute(tool, {})
    assert type(raised.value.__cause__) is TypeError
    assert str(raised.value.__cause__).startswith(told)
    assert "json.dumps(result)" in str(raised.value.__cause__)


def test_get_definition_must_return_a_chat_tool(internals):
    definition = internals.python_tool_definition(Echo())
    assert (definition.name, definition.description) == ("echo", "echoes")
    with pytest.raises(RuntimeError, match="Unable to cast"):
        internals.python_tool_definition(Returning("not a definition"))
    # None is named as the tool's reply, not reported as a failed overload of the calling binding.
    with pytest.raises(TypeError, match=r"^tool get_definition\(\) returned None, not a ChatTool$"):
        internals.python_tool_definition(Returning(None))


def test_a_tool_without_the_protocol_fails_with_attribute_error(internals):
    with pytest.raises(AttributeError):
        internals.python_tool_execute(object(), {})


@pytest.mark.parametrize(
    "inner, token, with_context, outcome, calls",
    [
        ("plain", "cancelled", True, "error: tovaline: run cancelled — before tool execution", 0),
        ("plain", "cancel_during", True, "error: tovaline: run cancelled — after tool execution", 1),
        ("plain", "live", True, 'ran with {"q":1}', 1),
        ("plain", "none", True, 'ran with {"q":1}', 1),
        ("plain", "cancelled", False, 'ran with {"q":1}', 1),
        ("contextual", "cancelled", True, 'context for count with {"q":1}', 1),
    ],
)
def test_shared_tool_ref_checks_cancellation_around_plain_engine_tools(internals, inner, token, with_context, outcome, calls):
    assert internals.shared_tool_ref_call(inner, token, with_context) == (outcome, calls)


def test_compile_wraps_engine_tools_and_python_tools_in_order(internals, native):
    ctx = native.NodeContext()
    assert internals.adopt_python_tools(ctx) == (None, 0)
    ctx._pytools = [internals.make_counting_tool(), Echo(), SlowEcho()]
    assert internals.adopt_python_tools(ctx) == ([("shared", False), ("python", False), ("python", True)], 3)


@pytest.mark.parametrize("value, listed", [(None, 0), ([], 0)])
def test_empty_pytools_leave_the_compiled_context_without_tools(internals, native, value, listed):
    ctx = native.NodeContext()
    ctx._pytools = value
    assert internals.adopt_python_tools(ctx) == ([], listed)


def test_pytools_that_are_not_iterable_fail(internals, native):
    ctx = native.NodeContext()
    ctx._pytools = 7
    with pytest.raises(TypeError):
        internals.adopt_python_tools(ctx)


@pytest.mark.parametrize(
    "setting, threads",
    [(None, 32), ("8", 8), ("1024", 1024), ("1025", 32), ("0", 32), ("-4", 32), ("12abc", 12), ("  +3", 3),
     ("abc", 32), ("", 32), ("99999999999999999999999", 32)],
)
def test_tool_thread_count_parsing(internals, setting, threads):
    assert internals.tool_thread_count(setting) == threads


@pytest.mark.parametrize("setting, threads", [(None, 32), ("6", 6), ("7 threads", 7), ("2000", 32)])
def test_the_pool_is_sized_from_the_environment_at_first_use(setting, threads):
    env = {k: v for k, v in os.environ.items() if k != "TOVALINE_TOOL_THREADS"}
    if setting is not None:
        env["TOVALINE_TOOL_THREADS"] = setting
    script = (
        "import tovaline_engine as te, _tovaline_testing as t\n"
        "class T(te.AsyncTool):\n"
        "    def execute(self, args): return 'ok'\n"
        "assert t.tool_thread_pool_size() is None\n"
        "assert t.run_python_tool(T(), {}, True)[0] == 'ok'\n"
        "print(t.tool_thread_pool_size())\n"
    )
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == str(threads)


def test_interpreter_exit_waits_for_a_running_tool_then_stops_the_pool():
    # Exit handlers run while a tool is still busy on the pool: they wait for it
    # (its thread needs the interpreter lock to finish) and stop the pool, so no
    # pool thread outlives the interpreter; a later offloaded call is refused.
    script = """
import atexit, threading, tovaline_engine as te, _tovaline_testing as t
started, release, results = threading.Event(), threading.Event(), []
class T(te.AsyncTool):
    def execute(self, args):
        started.set()
        release.wait(30)
        return "done"
caller = threading.Thread(target=lambda: results.append(t.run_python_tool(T(), {}, True)[0]))
caller.start()
started.wait(30)
threading.Timer(0.1, release.set).start()
atexit._run_exitfuncs()
caller.join(30)
print(results)
try:
    t.run_python_tool(T(), {}, True)
except RuntimeError as e:
    print(e)
"""
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["['done']", "the tool thread pool has stopped: the interpreter is exiting"]
