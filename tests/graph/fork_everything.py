"""Everything a forked child may meet, kept busy by threads of its parent while it forks.

    python fork_everything.py CHILDREN

The parent's threads run graphs with a node cache, hooks and in-memory stores,
run the agent loop through runtime interposition (in-memory context and
receipt stores), stream runs and await them, ask a model over a WebSocket
(its connections kept for reuse), save to a SQLite store while
opening others,
compile programs, call an MCP server over stdio, and change an in-memory
store, the registries and a tool policy registry. Meanwhile the main thread
forks CHILDREN times; each child, under an alarm of its own, uses each of these
and checks that it works or refuses in the way docs/asyncio.md says, then
exits through the interpreter's exit. The parent reaps every child, then checks
that its own objects still serve it. Prints "ok" when everything held.

The stress workload's "fork-everything" ending uses the same parent and checks.
"""

import asyncio
import faulthandler
import itertools
import os
import pathlib
import random
import shutil
import signal
import sys
import tempfile
import threading
import time
import traceback
import warnings

import tovaline as tv

TESTS = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(TESTS))
sys.path.insert(0, str(TESTS / "graph"))
sys.path.insert(0, str(TESTS / "program"))
from agents.agent_helpers import ask, hook_definition, interposed_agent  # noqa: E402
from engine_helpers import chain, compile_graph, node_type  # noqa: E402
from programs_helpers import PROGRAM, register, source  # noqa: E402
from waiting_model_server import WaitingModelServer, one_call_agent  # noqa: E402

MCP_SERVER = [sys.executable, str(TESTS / "mcp" / "mcp_server.py"), "stdio"]

# The refusals docs/asyncio.md names, by what refuses.
INHERITED = "made by the parent of this forked process"
SQLITE_FILE_OF_THE_PARENT = "the parent of this forked process had the file open at the fork"
JAVASCRIPT_OF_THE_PARENT = "the JavaScript engine: started by the parent of this forked process"

BLOB = 20_000  # items of a cached result: copying one holds the cache's lock for a while


class InUse:
    """The parent's objects, each kept in use by a thread of its own until stop()."""

    def __init__(self, directory):
        self.directory = pathlib.Path(directory)
        self.stopping = threading.Event()
        self.failures = []
        self.hooked = []

        big = node_type(lambda name, input: tv.ChannelWrite("blob", [input.state.get("seed")] * BLOB))
        self.cached = compile_graph(chain("big", node=big, channels={"seed": {}, "blob": {}}),
                                    tv.InMemoryCheckpointStore())
        self.cached.set_node_cache_enabled("big", True)
        self.cached.set_worker_count(2)
        self.cached.set_hook_runtime(tv.create_hook_runtime(
            [hook_definition("done", tv.HookPhase.BeforeTerminalPublication)],
            {"done": lambda *_: self.hooked.append(1)}))

        # The agent loop, its model calls through runtime interposition: in-memory context and receipt stores.
        self.agent = interposed_agent(self.hooked)
        # Ends with this process (see its module).
        self.model_server = WaitingModelServer(delay=0)
        self.websocket_agent = one_call_agent(self.model_server.base_url, websocket=True)

        self.sqlite_path = str(self.directory / "parent.db")
        self.sqlite_store = tv.SqliteCheckpointStore(self.sqlite_path)
        self.saving = compile_graph(chain("a", "b"), self.sqlite_store)
        self.snapshot = register(tv)
        self.compiler = tv.ProgramCompiler(self.snapshot)
        self.mcp = tv.mcp.MCPClient(MCP_SERVER)
        self.store = tv.InMemoryStore()
        self.policies = tv.ToolExecutionPolicyRegistry()
        self.used = {name: threading.Event() for name in self.USERS}

    USERS = ("runs", "cache", "streams", "agents", "websocket", "sqlite", "compiles", "mcp", "stores")

    def start(self):
        self.threads = [threading.Thread(target=self.guarded(name), daemon=True) for name in self.USERS]
        for thread in self.threads:
            thread.start()
        for name, used in self.used.items():
            if not used.wait(120):
                self.failures.append(f"the parent's {name} never ran")

    def stop(self):
        self.stopping.set()
        for thread in self.threads:
            thread.join()

    def guarded(self, name):
        body = getattr(self, "use_" + name)

        def loop():
            try:
                for step in itertools.count():
                    if self.stopping.is_set():
                        return
                    body(step)
                    self.used[name].set()
            except Exception:  # noqa: BLE001 - reported as the parent's failure
                self.failures.append(f"{name}: {traceback.format_exc()}")
                self.used[name].set()
        return loop

    # -- what the parent's threads do ------------------------------------------------

    def use_runs(self, step):
        self.cached.run(tv.RunConfig(thread_id=f"runs-{step % 4}", input={"seed": step % 3}))

    def use_cache(self, step):
        if step % 2:
            self.cached.clear_node_cache()
        else:
            self.cached.set_node_cache_max_entries(step % 4)
        time.sleep(0.0005)

    def use_streams(self, step):
        async def both():
            events = []
            await self.cached.run_stream_async(tv.RunConfig(input={"seed": step % 5}), events.append)
            await self.cached.run_async(tv.RunConfig(input={"seed": 1}))
        asyncio.run(both())
        self.cached.run_stream(tv.RunConfig(input={"seed": 2}), lambda event: None)

    def use_agents(self, step):
        answer = self.agent.run(ask("tea?", f"agent-{step}")).output["messages"][-1]["content"]
        if answer != "found green":
            raise AssertionError(f"the agent answered {answer!r}")

    def use_websocket(self, step):
        answer = ask_over_websocket(self.websocket_agent, f"ws-{step}")
        if answer != "pong":
            raise AssertionError(f"the model answered {answer!r} over the WebSocket")

    def use_sqlite(self, step):
        self.saving.run(tv.RunConfig(thread_id=f"sqlite-{step % 3}"))
        if step % 4 == 0:  # another connection opened and closed: SQLite's list of open files changes
            tv.SqliteCheckpointStore(str(self.directory / f"scratch-{step % 2}.db"))

    def use_compiles(self, step):
        self.compiler.compile(source(tv, PROGRAM))

    def use_mcp(self, step):
        reply = self.mcp.call_tool("echo", {"text": str(step)})
        if reply["content"][0]["text"] != str(step):
            raise AssertionError(f"the MCP server answered {reply!r}")

    def use_stores(self, step):
        self.store.put(["parent"], f"k{step % 8}", {"step": step})
        self.store.search(["parent"])
        policy = tv.ToolExecutionPolicy()
        policy.max_pending = 1 + step % 7
        self.policies.upsert(f"tool-{step % 5}", policy)
        tv.NodeFactory.register_type(f"fork_parent_{step % 4}", lambda name, config, ctx: None)

    # -- after the children ------------------------------------------------------------

    def still_serve_the_parent(self):
        """What the children inherited and dropped still works in the parent."""
        checks = [
            ("the MCP client", lambda: self.mcp.call_tool("echo", {"text": "after"})["content"][0]["text"] == "after"),
            ("the SQLite store", lambda: self.saving.run(tv.RunConfig(thread_id="after")).output["log"] == ["a", "b"]),
            ("the compiler", lambda: self.compiler.compile(source(tv, PROGRAM)).id.startswith("sha256:")),
            ("the cached engine", lambda: len(self.cached.run(tv.RunConfig(input={"seed": 1})).output["blob"]) == BLOB),
            ("the WebSocket model", lambda: ask_over_websocket(self.websocket_agent, "after") == "pong"),
        ]
        for what, check in checks:
            try:
                if not check():
                    self.failures.append(f"after the forks, {what} answered wrongly")
            except Exception as error:  # noqa: BLE001 - the finding
                self.failures.append(f"after the forks, {what} failed: {error!r}")


# What a child may see of each use: it works ("ok"), or it refuses with the text given.
WORKS = ()
WORKS_OR_INHERITED = (INHERITED,)


def child_checks(in_use, index):
    """(what, call, expected value or None, refusals allowed, whether it must refuse)."""
    own_path = str(in_use.directory / f"child-{os.getpid()}.db")

    def own_sqlite_store():
        store = tv.SqliteCheckpointStore(own_path)
        tv.CheckpointStore.save(store, checkpoint("own"))
        return tv.CheckpointStore.load_latest(store, "own").thread_id

    def policy_round_trip():
        policy = tv.ToolExecutionPolicy()
        policy.max_pending = 3
        in_use.policies.upsert("child", policy)
        return in_use.policies.resolve("child").max_pending

    def own_mcp_client():
        client = tv.mcp.MCPClient(MCP_SERVER)
        return client.call_tool("echo", {"text": "child"})["content"][0]["text"]

    checks = [
        ("a run of the parent's engine", lambda: in_use.cached.run(tv.RunConfig(input={"seed": 1})).output["blob"],
         [1] * BLOB, WORKS_OR_INHERITED, False),
        ("a streamed run", lambda: streamed(in_use.cached), True, WORKS_OR_INHERITED, False),
        ("an awaitable run", lambda: asyncio.run(awaited(in_use.cached)), [2] * BLOB, WORKS_OR_INHERITED, False),
        ("the parent's agent, its context and receipt stores",
         lambda: in_use.agent.run(ask("tea?", "child")).output["messages"][-1]["content"], "found green",
         WORKS_OR_INHERITED, False),
        ("the parent's in-memory store", lambda: put_and_get(in_use.store), {"child": True}, WORKS_OR_INHERITED, False),
        ("the parent's WebSocket model", lambda: ask_over_websocket(in_use.websocket_agent, "child"), "pong",
         WORKS_OR_INHERITED, False),
        ("the parent's tool policies", policy_round_trip, 3, WORKS_OR_INHERITED, False),
        # The registries are the process's: a node type registered and compiled in the child.
        ("an engine made in the child", lambda: compile_graph(chain("x")).run(tv.RunConfig()).output["log"],
         ["x"], WORKS_OR_INHERITED, False),
        ("the parent's SQLite store", lambda: tv.CheckpointStore.load_latest(in_use.sqlite_store, "sqlite-0"), None,
         ("a SQLite store: " + INHERITED,), True),
        ("a SQLite store of the child's own", own_sqlite_store, "own", WORKS, False),
        ("a SQLite store on the parent's file", lambda: tv.SqliteCheckpointStore(in_use.sqlite_path), None,
         (SQLITE_FILE_OF_THE_PARENT,), True),
        ("a compile", lambda: tv.ProgramCompiler(in_use.snapshot).compile(source(tv, PROGRAM)), None,
         (JAVASCRIPT_OF_THE_PARENT,), True),
        ("the parent's MCP client", lambda: in_use.mcp.call_tool("echo", {"text": "child"}), None,
         ("an MCP client: " + INHERITED,), True),
    ]
    if index % 10 == 0:  # a server process each: a few children are enough
        checks.append(("an MCP client of the child's own", own_mcp_client, "child", WORKS, False))
    return checks


def ask_over_websocket(engine, thread_id):
    config = tv.RunConfig(thread_id=thread_id, input={"messages": [{"role": "user", "content": "ping"}]})
    return engine.run(config).output["messages"][-1]["content"]


def checkpoint(thread_id):
    saved = tv.Checkpoint()
    saved.thread_id, saved.id = thread_id, f"{thread_id}-1"
    saved.channel_values = {"n": 1}
    return saved


async def awaited(engine):
    return (await engine.run_async(tv.RunConfig(input={"seed": 2}))).output["blob"]


def streamed(engine):
    events = []
    result = engine.run_stream(tv.RunConfig(input={"seed": 3}), events.append)
    return bool(events) and result.output["blob"] == [3] * BLOB


def put_and_get(store):
    store.put(["child"], "k", {"child": True})
    return store.get(["child"], "k").value


def problems_in_child(in_use, index):
    problems = []
    for what, call, expected, refusals, must_refuse in child_checks(in_use, index):
        try:
            value = call()
        except RuntimeError as error:
            if not any(refusal in str(error) for refusal in refusals):
                problems.append(f"{what}: {error!r}")
            continue
        except Exception as error:  # noqa: BLE001 - any other failure is a finding
            problems.append(f"{what}: {error!r}")
            continue
        if must_refuse:
            problems.append(f"{what}: not refused")
        elif value != expected:
            problems.append(f"{what}: {str(value)[:200]}")
    return problems


def forked_child(in_use, index, also=None):
    """In the child: every check, each problem on a line of its own; exits 0 when there is none, 3 otherwise,
    through the interpreter's exit (which drops what the child inherited)."""
    # A child that hangs ends by the alarm, with a status the parent sees and its stack on standard error.
    faulthandler.register(signal.SIGALRM, chain=True)
    signal.alarm(60)
    try:
        problems = problems_in_child(in_use, index) + (also() if also else [])
    except BaseException:  # noqa: BLE001 - reported by the status
        problems = [traceback.format_exc()]
    for problem in problems:
        print(f"child {index}: {problem}", flush=True)
    sys.exit(3 if problems else 0)


def reap_all(children, bound):
    """Each child's exit status; "hung" for one still running once `bound` seconds have passed."""
    deadline = time.monotonic() + bound
    ends = []
    for pid in children:
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                ends.append(os.waitstatus_to_exitcode(status))
                break
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                ends.append("hung")
                break
            time.sleep(0.01)
    return ends


def wait_for_room(children, ends, at_once):
    """Waits until fewer than `at_once` of `children` are running (each ends by its alarm at the
    latest); those that ended leave `children`, their exit statuses join `ends`."""
    while True:
        for pid in list(children):
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                children.remove(pid)
                ends.append(os.waitstatus_to_exitcode(status))
        if len(children) < at_once:
            return
        time.sleep(0.01)


def fork_child(in_use, index, also=None):
    """Forks child `index`, which checks what it inherited (and what `also()` finds); its process id."""
    pid = os.fork()
    if pid == 0:
        forked_child(in_use, index, also)
    return pid


def main(count):
    warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads
    # Removed by the parent alone: a child's exit unwinds through this frame too.
    directory = tempfile.mkdtemp()
    in_use = InUse(directory)
    in_use.start()
    rng = random.Random(count)
    children = []
    for index in range(count):
        time.sleep(rng.uniform(0, 0.01))  # at random moments of the parent's threads' work
        children.append(fork_child(in_use, index))
    ends = reap_all(children, 240)
    in_use.stop()
    in_use.still_serve_the_parent()
    shutil.rmtree(directory)
    failures = in_use.failures + [f"a child ended with {end}" for end in ends if end != 0]
    print("ok" if not failures else "\n".join(failures), flush=True)


if __name__ == "__main__":
    main(int(sys.argv[1]))
