"""LocalProgramHost and ProgramHandle: admission, runs, pauses, limits and teardown."""

import subprocess
import sys
import textwrap
import threading

import pytest

import tovaline as tv
from programs_helpers import ASKING, DIGEST, PROGRAM, Step, register, source, ticking


@pytest.fixture(scope="module")
def snapshot(native):
    return register(native)


@pytest.fixture
def host(native, snapshot):
    return native.LocalProgramHost(snapshot, "team-a", native.ProgramRunBudget())


@pytest.fixture(autouse=True)
def no_release():
    yield
    Step.release = None


def budget(native, **fields):
    b = native.ProgramRunBudget()
    for name, value in fields.items():
        setattr(b, name, value)
    return b


def test_run_completes_with_usage_and_trace_while_python_progresses(native, host):
    version = host.compile_admit(source(native, PROGRAM), native.ProgramRunBudget())
    assert version.owner_scope == "team-a"
    stop = ticking()
    result = host.run(version, {}, native.ProgramRunBudget())
    assert stop() > 0
    assert result.status == native.ProgramTerminalStatus.Completed
    assert result.output["total"] == 111
    assert result.execution_trace == ["four", "seven", "big"]
    assert result.usage.core_steps == 3
    assert result.program_version_id == version.id
    assert result.failure is None


def test_host_and_direct_engine_agree(native, host):
    bundle = host.compile(source(native, PROGRAM), native.ProgramRunBudget())
    direct = tv.GraphEngine.compile(bundle.sealed_core_definitions[0]["definition"], tv.NodeContext())
    expected = direct.run(tv.RunConfig(thread_id="direct")).output
    hosted = host.run(host.admit(bundle), {}, native.ProgramRunBudget()).output
    assert {k: v for k, v in hosted.items() if k != "_tovaline"} == \
        {k: v for k, v in expected.items() if k != "_tovaline"}


def test_start_wait_and_try_result(native, host):
    version = host.compile_admit(source(native, PROGRAM), native.ProgramRunBudget())
    Step.release = threading.Event()
    handle = host.start(version, {}, native.ProgramRunBudget())
    assert handle.try_result() is None
    assert handle.attempt == 1 and handle.program_version_id == version.id
    Step.release.set()
    result = handle.wait()
    assert result.status == native.ProgramTerminalStatus.Completed
    assert handle.try_result().id == result.id


def test_interrupt_and_resume(native, host):
    version = host.compile_admit(source(native, ASKING), native.ProgramRunBudget())
    paused = host.run(version, {}, native.ProgramRunBudget())
    assert paused.status == native.ProgramTerminalStatus.Interrupted
    assert paused.output["value"] == {"node": "ask"}
    with pytest.raises(ValueError, match="pending id"):
        host.resume(paused.run_id, 5, "not-the-pending-id")
    handle = host.resume(paused.run_id, 42, paused.output["pending_id"])
    assert handle.attempt == 2 and handle.run_id == paused.run_id
    done = handle.wait()
    assert done.status == native.ProgramTerminalStatus.Completed
    assert done.output["total"] == 42
    with pytest.raises(ValueError, match="not interrupted"):
        host.resume(paused.run_id, 1)
    with pytest.raises(ValueError, match="no program run"):
        host.resume("program-run-999", None)


@pytest.mark.parametrize("fields, status, code", [
    ({"max_core_steps": 2}, "BudgetExhausted", "core_steps_exhausted"),
    ({"wall_time_ms": 50}, "TimedOut", "wall_time_exceeded"),
])
def test_budget_limits(native, host, fields, status, code):
    version = host.compile_admit(source(native, PROGRAM), native.ProgramRunBudget())
    if "wall_time_ms" in fields:
        Step.release = threading.Event()
        threading.Timer(0.3, Step.release.set).start()
    result = host.run(version, {}, budget(native, **fields))
    assert result.status == getattr(native.ProgramTerminalStatus, status)
    assert result.failure["code"] == code


def test_ceiling_tightens_the_run_budget(native, snapshot):
    host = native.LocalProgramHost(snapshot, "team-a", budget(native, max_core_steps=2))
    version = host.compile_admit(source(native, PROGRAM), native.ProgramRunBudget())
    result = host.run(version, {}, budget(native, max_core_steps=100))
    assert result.status == native.ProgramTerminalStatus.BudgetExhausted


def test_cancel(native, host):
    version = host.compile_admit(source(native, PROGRAM), native.ProgramRunBudget())
    Step.release = threading.Event()
    handle = host.start(version, {}, native.ProgramRunBudget())
    assert handle.cancel() is True
    assert handle.cancel() is False
    Step.release.set()
    result = handle.wait()
    assert result.status == native.ProgramTerminalStatus.Cancelled
    assert handle.cancel() is False


def test_constructor_limits(native, snapshot):
    host = native.LocalProgramHost(snapshot, "o", budget(native, max_dynamic_compiles=4294967295))
    assert host.owner_scope == "o"
    with pytest.raises(ValueError, match="^max_dynamic_compiles exceeds uint32 range$"):
        native.LocalProgramHost(snapshot, "o", budget(native, max_dynamic_compiles=4294967296))
    for threads in (0, 1025):
        with pytest.raises(ValueError, match="scheduler_threads"):
            native.LocalProgramHost(snapshot, "o", native.ProgramRunBudget(), scheduler_threads=threads)
    with pytest.raises(TypeError):
        native.LocalProgramHost(snapshot, "o", native.ProgramRunBudget(), scheduler_threads=-1)
    with pytest.raises(TypeError):
        native.LocalProgramHost(None, "o", native.ProgramRunBudget())


def test_argument_rules(native, host):
    src = source(native, PROGRAM)
    with pytest.raises(TypeError):
        host.compile(source=src, budget=native.ProgramRunBudget())
    with pytest.raises(TypeError):
        host.compile(src, None)
    with pytest.raises(RuntimeError, match="^Program compilation failed\nsyntax_error"):
        host.compile_admit(source(native, "define("), native.ProgramRunBudget())
    version = host.compile_admit(src, native.ProgramRunBudget())
    with pytest.raises(RuntimeError, match="lone surrogate"):
        host.run(version, {"x": "a\udc00"}, native.ProgramRunBudget())
    assert host.run(version, {}, native.ProgramRunBudget()).run_id == "program-run-1"  # none was started before


def test_admission_checks_the_bundle_again(native, snapshot, host):
    bundle = host.compile(source(native, PROGRAM), native.ProgramRunBudget())
    other_build = native.LocalProgramHost(snapshot, "team-a", native.ProgramRunBudget(), "another-build")
    with pytest.raises(ValueError, match="another compiler build"):
        other_build.admit(bundle)
    other_registry = native.LocalProgramHost(
        native.ProgramRegistryBuilder().add_registered_node("program_step", "2.0.0", "x").build(),
        "team-a", native.ProgramRunBudget())
    with pytest.raises(ValueError, match="another registry snapshot"):
        other_registry.admit(bundle)
    tampered = bundle.serialize_canonical().replace('"add":4', '"add":5')
    with pytest.raises(ValueError):
        host.admit(native.ProgramBundle.parse(tampered))
    assert host.admit(native.ProgramBundle.parse(bundle.serialize_canonical())).bundle_id == bundle.id


def test_versions_belong_to_their_owner(native, snapshot, host):
    version = host.compile_admit(source(native, PROGRAM), native.ProgramRunBudget())
    other = native.LocalProgramHost(snapshot, "team-b", native.ProgramRunBudget())
    with pytest.raises(ValueError, match="another owner"):
        other.run(version, {}, native.ProgramRunBudget())


def test_handle_outlives_its_host(native, snapshot):
    host = native.LocalProgramHost(snapshot, "team-a", native.ProgramRunBudget())
    version = host.compile_admit(source(native, PROGRAM), native.ProgramRunBudget())
    Step.release = threading.Event()
    handle = host.start(version, {}, native.ProgramRunBudget())
    del host  # cancels the run; the node blocked in Python finishes on its own thread
    Step.release.set()
    assert handle.wait().status in (native.ProgramTerminalStatus.Cancelled, native.ProgramTerminalStatus.Completed)
    assert handle.run_id and handle.attempt == 1


def run_script(body, threads=2):
    script = textwrap.dedent("""
        import sys, threading
        sys.path.insert(0, %r)
        from tovaline_engine import _tovaline as native
        from programs_helpers import PROGRAM, Step, register, source
        host = native.LocalProgramHost(register(native), "o", native.ProgramRunBudget(), scheduler_threads=%d)
        version = host.compile_admit(source(native, PROGRAM), native.ProgramRunBudget())
        Step.release = threading.Event()
    """) % (__file__.rsplit("/", 1)[0], threads) + textwrap.dedent(body)
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("body", [
    # the host is destroyed while a run is blocked in a Python node
    """
    handle = host.start(version, {}, native.ProgramRunBudget())
    del host
    Step.release.set()
    print(handle.wait().status.name)
    """,
    # the interpreter exits with a run in flight
    """
    handle = host.start(version, {}, native.ProgramRunBudget())
    threading.Timer(0.2, Step.release.set).start()
    print("leaving")
    """,
    # a thread is blocked in run() when the interpreter exits
    """
    threading.Thread(target=lambda: host.run(version, {}, native.ProgramRunBudget()), daemon=True).start()
    print("leaving")
    """,
    # a run waits for a slot (both are held) when the interpreter exits
    """
    held = [host.start(version, {}, native.ProgramRunBudget()) for _ in range(2)]
    threading.Thread(target=lambda: host.run(version, {}, native.ProgramRunBudget()), daemon=True).start()
    print("leaving")
    """,
])
def test_teardown_in_a_subprocess(body):
    for _ in range(3):
        out = run_script(body)
        assert out.returncode == 0, out.stderr
        assert "Fatal" not in out.stderr and "Traceback" not in out.stderr


class Writes(tv.GraphNode):
    """Writes to "out" the value its config names: one a sealed result cannot hold."""

    def __init__(self, name, config):
        self.name = name
        self.kind = config["value"]

    def run(self, input):
        deep = 1
        for _ in range(70):
            deep = {"k": deep}
        value = {"nan": float("nan"), "inf": float("inf"), "deep": deep, "large": "x" * (17 << 20)}[self.kind]
        return tv.ChannelWrite("out", value)

    def get_name(self):
        return self.name


# The graph ran (its effects happened) but its output cannot be recorded: the
# result says exactly that, not a failure that invites a retry.
@pytest.mark.parametrize("kind", ["nan", "inf", "deep", "large"])
def test_output_that_cannot_be_recorded(native, kind):
    native.NodeFactory.register_type("program_writes", lambda name, config, ctx: Writes(name, config))
    snapshot = native.ProgramRegistryBuilder().add_registered_node("program_writes", "1.0.0", DIGEST).build()
    host = native.LocalProgramHost(snapshot, "team-a", native.ProgramRunBudget())
    version = host.compile_admit(source(native, """
        define(graph("w").channel("out").node("w", "program_writes", {value: "%s"})
          .edge(START, "w").edge("w", END));
    """ % kind), native.ProgramRunBudget())
    result = host.run(version, {}, native.ProgramRunBudget())
    assert result.status == native.ProgramTerminalStatus.AmbiguousEffect
    assert result.failure["code"] == "output_not_recorded"
    assert result.failure["message"].startswith("the graph ran to its end (completed) but its output cannot be recorded")
    assert result.execution_trace == ["w"] and result.output is None


# Runs of the local host have no model provider: a graph that needs one is
# refused when admitted, not failed on every run.
@pytest.mark.parametrize("node_type, config", [
    ("llm_call", "{model: 'm'}"),
    ("intent_classifier", "{model: 'm', labels: ['a', 'b']}"),
])
def test_nodes_that_need_a_provider_are_not_admitted(native, node_type, config):
    snapshot = native.ProgramRegistryBuilder().add_registered_node(node_type, "1.0.0", DIGEST).build()
    host = native.LocalProgramHost(snapshot, "team-a", native.ProgramRunBudget())
    bundle = host.compile(source(native, "define(graph('g').node('m', '%s', %s).edge(START, 'm').edge('m', END));"
                                 % (node_type, config)), native.ProgramRunBudget())
    with pytest.raises(ValueError, match="program admission refused: graph 'g' cannot run here, where runs have no "
                                         "model provider: .*no provider"):
        host.admit(bundle)


NESTING = """
    import tovaline as tv
    from programs_helpers import DIGEST

    class Nested(tv.GraphNode):
        def __init__(self, name):
            self.name = name

        def run(self, input):
            inner = host.run(version, {}, native.ProgramRunBudget())
            return tv.ChannelWrite("total", inner.output["total"])

        def get_name(self):
            return self.name

    native.NodeFactory.register_type("program_nested", lambda name, config, ctx: Nested(name))
    register(native)
    nesting = (native.ProgramRegistryBuilder()
               .add_registered_node("program_step", "1.0.0", DIGEST)
               .add_registered_reducer("program_total", "1.0.0", DIGEST)
               .add_registered_condition("program_big", "1.0.0", DIGEST)
               .add_registered_node("program_nested", "1.0.0", DIGEST).build())
    host = native.LocalProgramHost(nesting, "o", native.ProgramRunBudget(), scheduler_threads=1)
    version = host.compile_admit(source(native, PROGRAM), native.ProgramRunBudget())
    outer = host.compile_admit(source(native, '''
        define(graph("outer").channel("total", {reducer: "program_total", default: 0})
          .node("n", "program_nested").edge(START, "n").edge("n", END));
    '''), native.ProgramRunBudget())
"""


# With one scheduler slot, a node that runs another program of its host once
# waited forever for the slot its own run held.
def test_a_nested_run_uses_its_callers_slot():
    out = run_script(NESTING + """
    result = host.run(outer, {}, native.ProgramRunBudget())
    print(result.status.name, result.output["total"])
    """, threads=1)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "Completed 111\n", out.stdout + out.stderr


# A run waiting for a slot ends when cancelled, there and then.
def test_cancel_ends_a_queued_run():
    out = run_script("""
    first = host.start(version, {}, native.ProgramRunBudget())
    queued = host.start(version, {}, native.ProgramRunBudget())
    print(queued.cancel(), queued.wait().status.name)
    Step.release.set()
    print(first.wait().status.name)
    """, threads=1)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "True Cancelled\nCompleted\n", out.stdout + out.stderr
