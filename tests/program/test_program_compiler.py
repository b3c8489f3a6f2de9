"""ProgramCompiler: JavaScript built once in the sandbox into sealed graph definitions."""

import os
import subprocess
import sys
import textwrap

import pytest

import tovaline as tv
from programs_helpers import ASKING, PROGRAM, register, source


@pytest.fixture(scope="module")
def snapshot(native):
    return register(native)


def test_compiles_deterministically_and_runs_in_the_graph_engine(native, snapshot):
    bundle = native.ProgramCompiler(snapshot).compile(source(native, PROGRAM))
    again = native.ProgramCompiler(snapshot, "tovaline-python-program/v1").compile(source(native, PROGRAM), None)
    assert bundle.id == again.id
    [sealed] = bundle.sealed_core_definitions
    assert sealed["name"] == "sum"
    engine = tv.GraphEngine.compile(sealed["definition"], tv.NodeContext())
    assert engine.run(tv.RunConfig(thread_id="direct")).output["total"] == 111


def test_bundle_hash_is_the_same_in_another_process(native, snapshot):
    bundle = native.ProgramCompiler(snapshot).compile(source(native, PROGRAM))
    script = textwrap.dedent("""
        import sys
        sys.path.insert(0, %r)
        from tovaline_engine import _tovaline as native
        from programs_helpers import PROGRAM, register, source
        print(native.ProgramCompiler(register(native)).compile(source(native, PROGRAM)).id)
    """) % (__file__.rsplit("/", 1)[0],)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert out.stdout.strip() == bundle.id, out.stderr


def test_a_budget_selects_the_tighter_limits(native, snapshot):
    compiler = native.ProgramCompiler(snapshot)
    budget = native.ProgramRunBudget()
    budget.max_program_operations = 2
    with pytest.raises(RuntimeError, match="more than 2 builder calls"):
        compiler.compile(source(native, PROGRAM), budget)
    assert compiler.compile(source(native, PROGRAM), native.ProgramRunBudget()).id  # 0: the configured limits


# Each case runs under a wall-time budget that does not race what it checks:
# only the runaway loop meets its short limit; the others, slow under a
# sanitizer on busy cores, would otherwise meet it before their own.
LONG_ENOUGH_MS = 60_000


@pytest.mark.parametrize("text, line, wall_time_ms", [
    ("define(graph('x'", "syntax_error prog.js:1:", LONG_ENOUGH_MS),
    ("import fs from 'fs';", "syntax_error prog.js:1:", LONG_ENOUGH_MS),
    ("require('fs');", "unavailable prog.js:1:1: 'require' is not available to programs", LONG_ENOUGH_MS),
    ("std.loadFile('/etc/passwd');", "unavailable prog.js:1:1: 'std' is not available to programs", LONG_ENOUGH_MS),
    ("os.exec(['ls']);", "unavailable prog.js:1:1: 'os' is not available to programs", LONG_ENOUGH_MS),
    ("fetch('http://127.0.0.1/');", "unavailable prog.js:1:1: 'fetch' is not available to programs", LONG_ENOUGH_MS),
    ("import('fs'); define(graph('g'));", "script_error prog.js: a promise was rejected and never handled", LONG_ENOUGH_MS),
    ("define(graph('g').node('a', 'nope').edge(START, 'a').edge('a', END));",
     "unknown_node_type prog.js: node type 'nope' is not in the registry snapshot", LONG_ENOUGH_MS),
    ("define(graph('g').node('a', 'program_step').route('a', 'nope', {x: END}).edge(START, 'a'));",
     "unknown_condition prog.js: condition 'nope' is not in the registry snapshot", LONG_ENOUGH_MS),
    ("while (true) {}", "limit_exceeded prog.js: the program ran longer than its limit of 2000 ms", 2000),
    ("const a = []; for (;;) a.push('x'.repeat(1 << 20) + a.length);",
     "limit_exceeded prog.js: the program used more than its memory limit of 33554432 bytes", LONG_ENOUGH_MS),
    ("function f(n) { return 1 + f(n + 1); } f(0);",
     "limit_exceeded prog.js:1:", LONG_ENOUGH_MS),
    ("throw new Error('boom');", "script_error prog.js:1:7: Error: boom", LONG_ENOUGH_MS),
])
def test_compile_failures(native, snapshot, text, line, wall_time_ms):
    budget = native.ProgramRunBudget()
    budget.wall_time_ms = wall_time_ms
    with pytest.raises(RuntimeError) as raised:
        native.ProgramCompiler(snapshot).compile(source(native, text), budget)
    message = str(raised.value)
    assert message.startswith("Program compilation failed\n" + line), message
    assert len(message.splitlines()) == 2 and not message.endswith("\n")


def test_every_diagnostic_is_one_line(native, snapshot):
    text = "define(graph('g').channel('c', {reducer: 'r1'}).node('a', 'n1').edge(START, 'a').edge('a', END));"
    with pytest.raises(RuntimeError) as raised:
        native.ProgramCompiler(snapshot).compile(source(native, text))
    assert str(raised.value).splitlines() == [
        "Program compilation failed",
        "unknown_node_type prog.js: node type 'n1' is not in the registry snapshot",
        "unknown_reducer prog.js: reducer 'r1' is not in the registry snapshot",
    ]


def test_argument_errors(native, snapshot):
    compiler = native.ProgramCompiler(snapshot)
    with pytest.raises(RuntimeError):  # a budget that is not a ProgramRunBudget: a cast error
        compiler.compile(source(native, PROGRAM), 5)
    with pytest.raises(TypeError):
        compiler.compile(None)
    with pytest.raises(TypeError):
        native.ProgramCompiler(None)


def test_compiler_outlives_its_snapshot(native):
    compiler = native.ProgramCompiler(register(native))
    import gc
    gc.collect()
    assert compiler.compile(source(native, ASKING)).sealed_core_definitions[0]["name"] == "ask"


# A runaway script runs into its 60 s of wall time; meanwhile the compile holds
# neither the interpreter lock (the main thread goes on) nor the exit (which stops it).
@pytest.mark.parametrize("compile_call", [
    "native.ProgramCompiler(snapshot).compile(runaway)",
    "native.LocalProgramHost(snapshot, 'o', native.ProgramRunBudget()).compile_admit(runaway, native.ProgramRunBudget())",
])
def test_interpreter_exit_with_a_compile_in_flight(compile_call):
    script = textwrap.dedent("""
        import sys, threading, time
        sys.path.insert(0, %r)
        from tovaline_engine import _tovaline as native
        from programs_helpers import register, source
        snapshot = register(native)
        runaway = source(native, "for (;;) {}")
        threading.Thread(target=lambda: %s, daemon=True).start()
        time.sleep(0.3)
        print("leaving")
    """) % (__file__.rsplit("/", 1)[0], compile_call)
    for _ in range(3):
        out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=30)
        assert out.returncode == 0 and out.stdout == "leaving\n", out.stderr
        assert "Fatal" not in out.stderr and "Traceback" not in out.stderr


def compile_in_child(text, env=None, extra=""):
    """Compiles `text` in a new interpreter; prints the bundle id, or the first diagnostic line."""
    script = textwrap.dedent("""
        import sys
        sys.path.insert(0, %r)
        from tovaline_engine import _tovaline as native
        from programs_helpers import register, source
        budget = native.ProgramRunBudget()
        budget.wall_time_ms = 10000
        try:
            bundle = native.ProgramCompiler(register(native)).compile(source(native, sys.argv[1]), budget)
            print(bundle.id)
            print(bundle.sealed_core_definitions[0]["definition"]["nodes"])
        except RuntimeError as error:
            print(str(error).splitlines()[1])
    """) % (__file__.rsplit("/", 1)[0],) + textwrap.dedent(extra)
    return subprocess.run([sys.executable, "-c", script, text], capture_output=True, text=True, timeout=120,
                          env=env)


GRAPH = "graph('g').node('a', 'program_step', {add: 1}).edge(START, 'a').edge('a', END)"


# Promise reactions run after the script, to the end, before the result is
# read: what they define is in the bundle. Each once crashed the process.
@pytest.mark.parametrize("text", [
    "Promise.resolve().then(() => define(%s));" % GRAPH,
    "new Promise(r => r(1)).then(x => x).then(() => define(%s));" % GRAPH,
    "(async () => { await 0; define(%s); })();" % GRAPH,
    "(async function* () { yield 1; })().next().then(() => define(%s));" % GRAPH,
    "Object.getPrototypeOf(async function () {}).constructor(\"await 0; define(%s);\")();" % GRAPH.replace('"', '\\"'),
])
def test_promise_reactions_run_to_the_end(text):
    out = compile_in_child(text)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("sha256:"), out.stdout + out.stderr
    assert "program_step" in out.stdout


# One builtin call given a huge input, built cheaply out of pieces, once took
# the process to gigabytes: the engine's C heap is refused beyond the limit.
@pytest.mark.parametrize("text", [
    "'ab'.repeat(2 ** 29 - 3).toUpperCase();",
    "'\\u0101b'.repeat(2 ** 29 - 3).toUpperCase();",
    "('x'.repeat(2 ** 28) + 'y').split('').length;",
])
def test_one_call_stays_near_the_memory_limit(text):
    # The peak of this process image (VmHWM): ru_maxrss would include the
    # parent's size at the fork.
    out = compile_in_child(text, extra="""
        with open("/proc/self/status") as status:
            print(next(int(line.split()[1]) for line in status if line.startswith("VmHWM:")) // 1024)
    """)
    assert out.returncode == 0, out.stderr
    diagnostic, peak_mib = out.stdout.splitlines()
    assert diagnostic.startswith("limit_exceeded prog.js: the program used more than its memory limit"), out.stdout
    assert int(peak_mib) < 512, out.stdout


# The same source gives the same bundle under any process locale.
LOCALE_PROGRAM = """
const words = ['zebra', 'Äpfel', 'apple', 'Ñu'].sort((a, b) => a.localeCompare(b));
define(graph('g').node('a', 'program_step', {
  upper: 'istanbul'.toLocaleUpperCase(), lower: 'I'.toLocaleLowerCase(),
  number: (1234567.891).toLocaleString(), words: words,
}).edge(START, 'a').edge('a', END));
"""


def test_locale_sensitive_builtins_ignore_the_process_locale():
    outputs = set()
    for lang in ("C", "tr_TR.UTF-8", "de_DE.UTF-8"):
        env = {k: v for k, v in os.environ.items() if not k.startswith("LC_")}
        env.update(LANG=lang, LC_ALL=lang)
        out = compile_in_child(LOCALE_PROGRAM, env=env)
        assert out.returncode == 0, out.stderr
        outputs.add(out.stdout)
    assert len(outputs) == 1, outputs
    [text] = outputs
    assert "'upper': 'ISTANBUL'" in text and "'lower': 'i'" in text and "'number': '1,234,567.891'" in text, text


# The engine starts once per process: a child forked after its parent started it
# cannot use it or start another. Either way the child ends through the
# interpreter's exit and the process's, normally.
FORK_AND_COMPILE = textwrap.dedent("""
    import os, signal, sys, warnings
    sys.path.insert(0, sys.argv[1])
    from tovaline_engine import _tovaline as native
    from programs_helpers import PROGRAM, register, source
    warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads
    snapshot = register(native)
    if sys.argv[2] == "the parent compiled":
        native.ProgramCompiler(snapshot).compile(source(native, PROGRAM))
    pid = os.fork()
    if pid == 0:
        signal.alarm(30)
        try:
            bundle = native.ProgramCompiler(snapshot).compile(source(native, PROGRAM))
            print("compiled", bundle.id.startswith("sha256:"), flush=True)
        except RuntimeError as error:
            print("refused:", error, flush=True)
        sys.exit(0)
    _, status = os.waitpid(pid, 0)
    print("child status", os.waitstatus_to_exitcode(status))
""")


@pytest.mark.forks_with_threads
@pytest.mark.parametrize("parent, child", [
    ("the parent compiled", "refused: the JavaScript engine: started by the parent of this forked process"),
    ("the parent never compiled", "compiled True"),
])
def test_a_forked_child_compiles_only_when_its_parent_never_started_the_engine(parent, child):
    out = subprocess.run([sys.executable, "-c", FORK_AND_COMPILE, os.path.dirname(__file__), parent],
                         capture_output=True, text=True, timeout=120)
    lines = out.stdout.splitlines()
    assert lines[0].startswith(child), out.stdout + out.stderr
    assert lines[-1] == "child status 0", out.stdout + out.stderr
