"""What a compiled graph and a run keep alive, and what a callable handed to Python
does once its call has returned. Each case runs in its own interpreter: on failure
these are crashes, not exceptions."""

import concurrent.futures
import subprocess
import sys
import textwrap

import process_groups
import pytest

PRELUDE = """
import gc, threading
import tovaline as tv

ONE_MODEL_CALL = {
    "channels": {"messages": {"reducer": "append", "default": []}},
    "nodes": {"agent": {"type": "llm_call"}},
    "edges": [{"from": "__start__", "to": "agent"}, {"from": "agent", "to": "__end__"}],
}

def ask(thread="t", **config):
    return tv.RunConfig(thread_id=thread, input={"messages": [{"role": "user", "content": "hi"}]}, **config)

def reply(content):
    completion = tv.ChatCompletion()
    completion.message.role = "assistant"
    completion.message.content = content
    return completion

class Answer(tv.Provider):
    def __init__(self, content):
        super().__init__()
        self.content = content
    def get_name(self):
        return "answer"
    def complete(self, params):
        return reply(self.content)

class CallsTool(tv.Provider):  # asks for one call of the tool "slow"
    def get_name(self):
        return "calls"
    def complete(self, params):
        completion = reply("")
        call = tv.ToolCall()
        call.id, call.name, call.arguments = "c1", "slow", "{}"
        completion.message.tool_calls.append(call)
        return completion

class FnNode:
    def __init__(self, name, fn):
        self.name, self.fn = name, fn
    def run(self, input):
        return self.fn(input)
    def get_name(self):
        return self.name

def one_node_graph(fn):
    tv.NodeFactory.register_type("body", lambda name, config, ctx: FnNode(name, fn))
    return {"channels": ONE_MODEL_CALL["channels"], "nodes": {"a": {"type": "body"}},
            "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "__end__"}]}
"""


def run_script(body, timeout=60):
    return process_groups.run_python(PRELUDE + textwrap.dedent(body), timeout=timeout)


def last_lines(body):
    out = run_script(body)
    assert out.returncode == 0, out.stderr
    return out.stdout.splitlines()


KEPT_ON_CHUNK = """
kept = []
class Keeper(tv.Provider):
    def get_name(self):
        return "keeper"
    def complete_stream(self, params, on_chunk):
        on_chunk("during")
        kept.append(on_chunk)
        return reply("during")
"""

LATE_CALL = """
try:
    kept[0]("after")
except RuntimeError as error:
    print(error)
"""


@pytest.mark.parametrize(
    "call",
    [
        # Through a graph: the chunk callback reaches the finished run's event sink.
        """
        events = []
        engine = tv.GraphEngine.compile(ONE_MODEL_CALL, tv.NodeContext(provider=Keeper(), model="m"))
        engine.run_stream(ask(stream_mode=tv.StreamMode.TOKENS), events.append)
        print([e.data["token"] for e in events if e.type == tv.GraphEvent.Type.LLM_TOKEN])
        """,
        # Through a wrapping provider called from Python.
        """
        chunks = []
        tv.RateLimitedProvider(Keeper()).complete_stream(tv.CompletionParams(), chunks.append)
        print(chunks)
        """,
    ],
    ids=["graph", "rate_limited"],
)
def test_a_kept_on_chunk_raises_once_its_call_returned(call):
    lines = last_lines(KEPT_ON_CHUNK + textwrap.dedent(call) + LATE_CALL)
    assert lines == [
        "['during']",
        "on_chunk was used after the complete_stream call that received it returned; "
        "stream your chunks during the call",
    ]


def test_a_kept_stream_cb_raises_once_its_node_returned():
    lines = last_lines(
        """
        kept = []
        def keep(input):
            kept.append(input.stream_cb)
            return []
        engine = tv.GraphEngine.compile(one_node_graph(keep), tv.NodeContext())
        engine.run_stream(ask(), lambda event: None)
        event = tv.GraphEvent()
        try:
            kept[0](event)
        except RuntimeError as error:
            print(error)
        """
    )
    assert lines == [
        "stream_cb was used after the node or condition call that received it returned; read what you need during "
        "the call"
    ]


def test_a_compiled_graph_keeps_the_provider_it_was_compiled_with():
    lines = last_lines(
        """
        ctx = tv.NodeContext(model="m")
        ctx.provider = Answer("first")
        engine = tv.GraphEngine.compile(ONE_MODEL_CALL, ctx)
        ctx.provider = Answer("second")
        del ctx
        gc.collect()
        print(engine.run(ask()).output["messages"][-1]["content"])
        """
    )
    assert lines == ["first"]


def test_a_wrapping_provider_keeps_the_python_provider_it_wraps():
    lines = last_lines(
        """
        wrapped = tv.RateLimitedProvider(Answer("wrapped"))
        gc.collect()
        print(wrapped.complete(tv.CompletionParams()).message.content)
        """
    )
    assert lines == ["wrapped"]


def test_a_run_keeps_the_stores_it_started_with():
    lines = last_lines(
        """
        from tovaline_engine import _tovaline as native
        saved, shelved = [], {}

        class Shelf(native.Store):
            def put(self, ns, key, value):
                shelved[(tuple(ns), key)] = value
            def get(self, ns, key):
                return None
            def search(self, ns_prefix, limit):
                return []
            def delete_item(self, ns, key):
                pass
            def list_namespaces(self, prefix):
                return []

        class Checkpoints(native.CheckpointStore):
            def save(self, checkpoint):
                saved.append(checkpoint.thread_id)
            def load_latest(self, thread_id):
                return None
            def load_by_id(self, checkpoint_id):
                return None
            def list(self, thread_id, limit=100):
                return []
            def delete_thread(self, thread_id):
                pass
            def put_writes(self, thread_id, parent_checkpoint_id, write):
                pass
            def get_writes(self, thread_id, parent_checkpoint_id):
                return []
            def clear_writes(self, thread_id, parent_checkpoint_id):
                pass

        entered, release = threading.Event(), threading.Event()
        def wait_then_put(input):
            entered.set()
            release.wait(30)
            input.ctx.store.put(["users"], "u1", {"seen": True})
            return []

        engine = tv.GraphEngine.compile(one_node_graph(wait_then_put), tv.NodeContext(), Checkpoints())
        engine.set_store(Shelf())
        results = []
        runner = threading.Thread(target=lambda: results.append(engine.run(ask("t1"))))
        runner.start()
        entered.wait(30)
        engine.set_store(None)
        engine.set_checkpoint_store(None)
        gc.collect()
        release.set()
        runner.join(30)
        print(results[0].execution_trace, shelved, sorted(set(saved)))
        """
    )
    assert lines == ["['a'] {(('users',), 'u1'): {'seen': True}} ['t1']"]


EXIT_DURING_RUN = """
import random, sys, time
import tovaline_engine as te

class Slow(te.AsyncTool):
    def get_definition(self):
        return tv.ChatTool("slow", "waits", {"type": "object"})
    def get_name(self):
        return "slow"
    def execute(self, args):
        started.set()
        time.sleep(0.01)
        return "done"

AGENT = {
    "channels": {"messages": {"reducer": "append", "default": []}},
    "nodes": {"agent": {"type": "llm_call"}, "tools": {"type": "tool_dispatch"}},
    "edges": [
        {"from": "__start__", "to": "agent"},
        {"from": "agent", "condition": "has_tool_calls", "routes": {"tools": "tools", "end": "__end__"}},
        {"from": "tools", "to": "agent"},
    ],
}
started = threading.Event()
ctx = tv.NodeContext(provider=CallsTool(), model="m")
ctx._pytools = [Slow()]
engine = tv.GraphEngine.compile(AGENT, ctx)
def run_until_exit():
    try:
        engine.run(ask(max_steps=10_000))
    except RuntimeError:
        pass  # the run fails once the interpreter exits under it
threading.Thread(target=run_until_exit, daemon=True).start()
started.wait(30)
time.sleep(random.random() / 100)  # the exit lands anywhere in the run's steps
print("exiting")
"""


def test_interpreter_exit_with_a_daemon_thread_inside_a_run_is_clean_every_time():
    # Faults here are rare per exit (engine code still running while the process
    # tears down showed about once in thousands): a hundred exits, eight at a time.
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        outcomes = list(pool.map(lambda _: run_script(EXIT_DURING_RUN, timeout=120), range(100)))
    failed = [(out.returncode, out.stderr[-500:]) for out in outcomes if out.returncode != 0 or out.stderr]
    assert failed == []
    assert all(out.stdout == "exiting\n" for out in outcomes)


EXIT_WHILE_LOOPS_AWAIT_RUNS = """
import asyncio, random, time
engine = tv.GraphEngine.compile(one_node_graph(lambda input: []), tv.NodeContext())

async def await_run(kind):
    if kind == "run":
        await engine.run_async(tv.RunConfig())
    elif kind == "stream":
        await engine.run_stream_async(tv.RunConfig(), lambda event: None)
    else:
        future = engine.run_async(tv.RunConfig())
        await asyncio.sleep(0)
        future.cancel()

async def await_runs_until_exit(kind):
    while True:
        try:
            await await_run(kind)
        except RuntimeError:
            pass  # runs fail once the interpreter exits under them

for kind in ("run", "stream", "cancel") * 3:
    threading.Thread(target=asyncio.run, args=(await_runs_until_exit(kind),), daemon=True).start()
time.sleep(0.02 + random.random() / 20)  # the exit lands anywhere in the loops' calls into the engine
print("exiting")
"""


EXITS_AT_ONCE, EXITS, EXIT_BOUND = 4, 24, 60


# Each exit is bounded by itself: one that hangs is reported with what it wrote.
# The test's bound is later than the last of them; under a sanitizer on a busy
# machine an interpreter takes seconds to start, and the exits outlast the
# default one.
@pytest.mark.timeout(EXIT_BOUND * EXITS // EXITS_AT_ONCE + 60)
def test_interpreter_exit_while_daemon_loops_await_runs_is_clean_every_time():
    # The exiting interpreter ends a daemon loop thread wherever it next waits
    # for the interpreter lock, often inside the binding's calls into the loop;
    # about one exit in three crashed there.
    with concurrent.futures.ThreadPoolExecutor(EXITS_AT_ONCE) as pool:
        outcomes = list(pool.map(lambda _: run_script(EXIT_WHILE_LOOPS_AWAIT_RUNS, timeout=EXIT_BOUND), range(EXITS)))
    failed = [(out.returncode, out.stderr[-2000:]) for out in outcomes if out.returncode != 0 or out.stderr]
    assert failed == []
    assert all(out.stdout == "exiting\n" for out in outcomes)


@pytest.mark.parametrize("helper", ["park", "without_gil"])
def test_a_thread_the_interpreter_ends_inside_the_bindings_call_ends_quietly(helper):
    # The exiting interpreter ends a thread by a forced unwind, which the C++
    # runtime delivers as a reference to null: the undefined-behaviour
    # sanitizer (make test-asan) must not take its handler for a fault.
    out = run_script(f"""
        import time
        import _tovaline_testing
        threading.Thread(target=_tovaline_testing.end_thread_inside, args=({helper!r},), daemon=True).start()
        time.sleep(0.2)
        print("exiting")
        """)
    assert (out.returncode, out.stderr, out.stdout) == (0, "", "exiting\n")


def test_a_run_started_once_the_engine_has_stopped_for_the_exit_raises():
    # atexit runs handlers in reverse: one registered before the package is
    # imported runs after the engine stopped its calls for the exit.
    late_run = textwrap.dedent(
        """
        import atexit
        def late_run():
            try:
                engine.run(ask())
            except RuntimeError as error:
                print(error)
        atexit.register(late_run)
        """
    )
    body = textwrap.dedent(
        """
        engine = tv.GraphEngine.compile(one_node_graph(lambda input: []), tv.NodeContext())
        print(engine.run(ask()).execution_trace)
        """
    )
    out = subprocess.run([sys.executable, "-c", late_run + PRELUDE + body], capture_output=True, text=True, timeout=60)
    assert (out.returncode, out.stderr) == (0, "")
    assert out.stdout.splitlines() == ["['a']", "the engine has stopped: the interpreter is exiting"]


FIRST_IMPORTS_ON_ENGINE_THREADS = """
import asyncio
tv.ReducerRegistry.register_reducer("sum", lambda current, incoming: (current or 0) + incoming)
tv.ConditionRegistry.register_condition("stop", lambda state: "end")
def body(input):
    if input.state.get("total"):
        raise tv.NodeInterrupt("enough?", None)
    return tv.ChannelWrite("total", 1)
definition = one_node_graph(body)
definition["channels"] = {"total": {"reducer": "sum"}}
definition["edges"][-1] = {"from": "a", "condition": "stop", "routes": {"end": "__end__"}}
engine = tv.GraphEngine.compile(definition, tv.NodeContext(), tv.InMemoryCheckpointStore())
async def first_run():
    return await engine.run_async(tv.RunConfig(thread_id="t"))
print(asyncio.run(first_run()).output["total"])
print(engine.run(tv.RunConfig(thread_id="t", input={"total": 1})).interrupted)
"""


def test_exit_after_the_binding_cached_its_imports_on_engine_threads_is_clean():
    # The package, the extension module and asyncio are first reached on engine
    # threads; their cached references are left behind at exit without a crash.
    out = run_script(FIRST_IMPORTS_ON_ENGINE_THREADS)
    assert (out.returncode, out.stderr) == (0, "")
    assert out.stdout.split() == ["1", "True"]


def test_a_token_shared_by_many_runs_is_held_once_for_the_exit(internals, native):
    # A server's one shutdown token serves every run it makes: 16 bytes a run
    # were held for it until the process ended.
    shared = native.CancelToken()
    before = internals.tokens_held_for_exit()
    for _ in range(10_000):
        internals.cancel_at_exit(shared)
    assert internals.tokens_held_for_exit() <= before + 1
    for _ in range(10_000):
        internals.cancel_at_exit(native.CancelToken())  # each dies at once
    assert internals.tokens_held_for_exit() <= 2 * max(64, before + 1)


def test_a_token_shared_by_many_runs_is_cancelled_at_exit():
    # Registered before the package is imported, the check runs after the
    # engine has cancelled its runs for the exit.
    check = textwrap.dedent(
        """
        import atexit
        atexit.register(lambda: print("cancelled at exit:", shared.is_cancelled()))
        """
    )
    body = textwrap.dedent(
        """
        engine = tv.GraphEngine.compile(one_node_graph(lambda input: []), tv.NodeContext())
        shared = tv.CancelToken()
        config = ask()
        config.cancel_token = shared
        for _ in range(300):
            engine.run(config)
            engine.run(ask())  # a token of its own, dead once the run ends
        print("cancelled before exit:", shared.is_cancelled())
        """
    )
    out = subprocess.run([sys.executable, "-c", check + PRELUDE + body], capture_output=True, text=True, timeout=60)
    assert (out.returncode, out.stderr) == (0, "")
    assert out.stdout.splitlines() == ["cancelled before exit: False", "cancelled at exit: True"]


# Python code that outlasts the exit's grace: a sleep far past it, or a loop
# that keeps taking the interpreter lock, and so wakes while the interpreter
# finalises, which ends any thread but its main one that waits for the lock.
BLOCKING_BODIES = {
    "sleeps": "time.sleep(60)",
    "keeps calling Python": "while True:\n        time.sleep(0.01)",
}

BLOCKED_AT_EXIT_PRELUDE = """
import asyncio, os, signal, time
import tovaline_engine as te
started = []

def block():
    started.append(1)
    BODY

def wait_for_started(count):
    deadline = time.monotonic() + 10
    while len(started) < count and time.monotonic() < deadline:
        time.sleep(0.01)

class Blocks:
    def __init__(self, name):
        self.name = name
    def run(self, input):
        block()
        return []
    def get_name(self):
        return self.name

tv.NodeFactory.register_type("blocks", lambda name, config, ctx: Blocks(name))

def blocking_graph(count):
    names = [f"n{i}" for i in range(count)]
    return {"nodes": {name: {"type": "blocks"} for name in names},
            "edges": [{"from": "__start__", "to": name} for name in names]}

class BlockingTool(te.AsyncTool):  # offloaded to the tool threads
    def get_definition(self):
        return tv.ChatTool("slow", "blocks", {"type": "object"})
    def get_name(self):
        return "slow"
    def execute(self, args):
        block()
        return "done"

class BlockingProvider(tv.Provider):
    def get_name(self):
        return "blocks"
    def complete(self, params):
        block()
        return reply("late")

AGENT = {
    "channels": {"messages": {"reducer": "append", "default": []}},
    "nodes": {"agent": {"type": "llm_call"}, "tools": {"type": "tool_dispatch"}},
    "edges": [{"from": "__start__", "to": "agent"}, {"from": "agent", "to": "tools"}],
}

def awaited_then_cancelled(engine, config):
    async def run():
        before = len(started)
        future = engine.run_async(config)
        while len(started) == before:
            await asyncio.sleep(0.01)
        future.cancel()
    asyncio.run(run())
"""

# Where the blocked code runs when the interpreter exits: each starts it and
# returns once it runs.
BLOCKED_AT_EXIT = {
    "helper threads of a run Ctrl-C stopped": """
        engine = tv.GraphEngine.compile(blocking_graph(4), tv.NodeContext())
        engine.set_worker_count(4)
        before = len(started)
        def interrupt():
            wait_for_started(before + 4)
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=interrupt, daemon=True).start()
        try:
            engine.run(tv.RunConfig(thread_id="helpers"))
        except KeyboardInterrupt:
            pass
    """,
    "an awaited run, cancelled": """
        awaited_then_cancelled(tv.GraphEngine.compile(blocking_graph(1), tv.NodeContext()), tv.RunConfig(thread_id="awaited"))
    """,
    "a Python provider of an awaited run, cancelled": """
        engine = tv.GraphEngine.compile(ONE_MODEL_CALL, tv.NodeContext(provider=BlockingProvider(), model="m"))
        awaited_then_cancelled(engine, ask("provider"))
    """,
    "an offloaded tool of an awaited run, cancelled": """
        context = tv.NodeContext(provider=CallsTool(), model="m")
        context._pytools = [BlockingTool()]
        awaited_then_cancelled(tv.GraphEngine.compile(AGENT, context), ask("tool"))
    """,
    "a run on a daemon thread": """
        engine = tv.GraphEngine.compile(blocking_graph(1), tv.NodeContext())
        before = len(started)
        threading.Thread(target=engine.run, args=(tv.RunConfig(thread_id="daemon"),), daemon=True).start()
        wait_for_started(before + 1)
    """,
}


def exit_blocked_script(body, places):
    setup = BLOCKED_AT_EXIT_PRELUDE.replace("BODY", BLOCKING_BODIES[body])
    return setup + "".join(textwrap.dedent(BLOCKED_AT_EXIT[place]) for place in places) + 'print("exiting")\n'


@pytest.mark.parametrize("body", [
    "sleeps",
    # The interpreter ends a thread that wakes while it finalises, run threads on a fiber among them.
    pytest.param("keeps calling Python", marks=pytest.mark.ends_threads_on_fibers),
])
def test_exit_ends_within_its_grace_whatever_python_code_blocks_and_wherever(body):
    # Each place alone, then all at once: one grace (10 s) for all of them,
    # not one each, or the child outlives its timeout. Before, the helper
    # threads were joined for as long as their nodes ran, and a run thread
    # that woke while the interpreter finalised crashed the process.
    cases = [[place] for place in BLOCKED_AT_EXIT] + [list(BLOCKED_AT_EXIT)]
    with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
        outcomes = list(pool.map(lambda places: run_script(exit_blocked_script(body, places), timeout=35), cases))
    assert [(out.returncode, out.stderr[-500:], out.stdout) for out in outcomes] == [(0, "", "exiting\n")] * len(cases)
