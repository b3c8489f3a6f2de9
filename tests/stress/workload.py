"""A mixed concurrent workload for the stress tests, run in a child process.

    python workload.py SEED SECONDS ENDING

Several threads share a handful of engines for SECONDS: multi-worker fan-outs,
Sends and nested subgraphs of Python nodes, pauses and resumes, awaitable runs
under asyncio.gather, streams, hooks and runtime interposition, slow model calls
over HTTP (a loopback model that answers after 20 ms), awaitable runs whose
Python node or tool blocks after their model call and runs whose node waits
for another awaitable run, while other
threads change settings, read and edit state, fork threads, cancel runs and
let deadlines pass. Every run's result is checked. SEED fixes each thread's
choices (not their timing). ENDING says how the process ends:

    join  every thread stops and is joined, then the process exits
    exit  the interpreter exits while daemon threads are still running
    fork  the main thread forks while the others run; each child runs a graph
          on the parent's engines and stores and must finish
    fork-everything
          as fork, while more threads keep everything else a child may meet in
          use (tests/graph/fork_everything.py): a node cache, SQLite, compiles,
          an MCP session; each child checks all of it and exits normally

Prints "ok" and exits 0 when everything held; anything else is a failure.
"""

import asyncio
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

import tovaline as tv

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from agents.agent_helpers import hook_definition, interposed_agent  # noqa: E402
from graph import fork_everything  # noqa: E402
from waiting_model_server import WaitingModelServer, blocking_agent, one_call_agent  # noqa: E402

STOP_ERRORS = ("cancelled", "deadline")
# Forked children running at once, at most: each runs graphs, and under
# fork-everything one in ten starts an MCP server (a Python process of its
# own). Forking every 0.1 s for minutes without a bound outgrows any machine:
# the children, starved, then fail their own timeouts.
CHILDREN_AT_ONCE = 4
ASK_THE_MODEL = {"messages": [{"role": "user", "content": "ping"}]}


class Node(tv.GraphNode):
    """A Python node whose run(input) is the given function."""

    def __init__(self, name, fn):
        super().__init__()
        self.name, self.fn = name, fn

    def run(self, input):
        return self.fn(self.name, input)

    def get_name(self):
        return self.name


_kinds = iter(range(1 << 30))


def kind(fn):
    type_name = f"stress_{next(_kinds)}"
    tv.NodeFactory.register_type(type_name, lambda name, config, ctx: Node(name, fn))
    return type_name


def log(name, input):
    return [tv.ChannelWrite("log", [name])]


def fan_out(store=None):
    """start -> a, b, c -> join: each appends its name to "log"."""
    node = kind(log)
    return tv.GraphEngine.compile({
        "channels": {"log": {"reducer": "append", "default": []}},
        "nodes": {n: {"type": node} for n in "abcj"},
        "edges": [{"from": "__start__", "to": n} for n in "abc"] + [{"from": n, "to": "j"} for n in "abc"],
    }, tv.NodeContext(), store)


def sends(width):
    """"fan" sends `width` tasks to "sq", each squaring its input into "out"."""
    fan = kind(lambda name, input: [tv.Send("sq", {"x": x}) for x in range(width)])
    square = kind(lambda name, input: [tv.ChannelWrite("out", [input.state.get("x") ** 2])])
    return tv.GraphEngine.compile({
        "channels": {"x": {}, "out": {"reducer": "append", "default": []}},
        "nodes": {"fan": {"type": fan}, "sq": {"type": square}},
        "edges": [{"from": "__start__", "to": "fan"}],
    }, tv.NodeContext())


def nested(width):
    """Sends to a subgraph node: each task's nested run squares its input in two steps."""
    fan = kind(lambda name, input: [tv.Send("sub", {"x": x}) for x in range(width)])
    square = kind(lambda name, input: [tv.ChannelWrite("sq", input.state.get("x") ** 2)])
    keep = kind(lambda name, input: [tv.ChannelWrite("out", [input.state.get("sq")])])
    inner = {"channels": {"x": {}, "sq": {}, "out": {"reducer": "append", "default": []}},
             "nodes": {"sq": {"type": square}, "keep": {"type": keep}},
             "edges": [{"from": "__start__", "to": "sq"}, {"from": "sq", "to": "keep"}]}
    return tv.GraphEngine.compile({
        "channels": {"x": {}, "sq": {}, "out": {"reducer": "append", "default": []}},
        "nodes": {"fan": {"type": fan}, "sub": {"type": "subgraph", "config": {"graph": inner}}},
        "edges": [{"from": "__start__", "to": "fan"}],
    }, tv.NodeContext())


def awaits_a_run(inner):
    """One node that waits in asyncio.run for an awaitable run of `inner` and
    appends that run's "out" to its own."""
    async def inner_run():
        return await inner.run_async(tv.RunConfig())

    def wait(name, input):
        return [tv.ChannelWrite("out", asyncio.run(inner_run()).output["out"])]

    return tv.GraphEngine.compile({
        "channels": {"out": {"reducer": "append", "default": []}},
        "nodes": {"wait": {"type": kind(wait)}},
        "edges": [{"from": "__start__", "to": "wait"}],
    }, tv.NodeContext())


def asking():
    """Two branches, one of which pauses for an answer, then "j" joins."""
    def ask(name, input):
        if input.ctx.resume_value is None:
            raise tv.NodeInterrupt("which?", name)
        return [tv.ChannelWrite("log", [input.ctx.resume_value])]

    node, pause = kind(log), kind(ask)
    return tv.GraphEngine.compile({
        "channels": {"log": {"reducer": "append", "default": []}},
        "nodes": {"a": {"type": node}, "q": {"type": pause}, "j": {"type": node}},
        "edges": [{"from": "__start__", "to": "a"}, {"from": "__start__", "to": "q"},
                  {"from": "a", "to": "j"}, {"from": "q", "to": "j"}],
    }, tv.NodeContext(), tv.InMemoryCheckpointStore())


class Workload:
    def __init__(self, seed, seconds):
        self.seed = seed
        self.failures = []
        self.lock = threading.Lock()
        self.runs = 0
        self.stopping = threading.Event()
        self.fan = fan_out(tv.InMemoryCheckpointStore())
        self.fan.set_worker_count(2)
        self.wide = fan_out()
        self.wide.set_worker_count(8)
        self.wide.set_node_cache_enabled("a", True)
        self.sends = sends(6)
        self.sends.set_worker_count(8)
        self.nested = nested(5)
        self.nested.set_worker_count(4)
        self.asking = asking()
        self.asking.set_worker_count(2)
        hooked = []
        self.hook_calls = hooked
        self.fan.set_hook_runtime(tv.create_hook_runtime(
            [hook_definition("done", tv.HookPhase.BeforeTerminalPublication)],
            {"done": lambda mapped, event_type, data: hooked.append(1)}))
        self.agent = interposed_agent(hooked)
        # Ends with this process: its standard input closes then.
        self.model_server = WaitingModelServer(delay=0.02)
        self.slow_agent = one_call_agent(self.model_server.base_url)
        # Blocking code after a model call, as a blocking client's call would.
        self.blocking_node = blocking_agent(self.model_server.base_url, lambda: time.sleep(0.005), "node")
        self.blocking_tool = blocking_agent(self.model_server.base_url, lambda: time.sleep(0.005), "tool")
        self.awaits_run = awaits_a_run(self.sends)
        self.engines = [self.fan, self.wide, self.sends, self.nested, self.asking, self.agent, self.slow_agent]
        # Counted from here: setting up (the model server's process) may take a while on a busy machine.
        self.until = time.monotonic() + seconds

    def running(self):
        return not self.stopping.is_set() and time.monotonic() < self.until

    def fail(self, what):
        with self.lock:
            self.failures.append(what)

    def counted(self):
        with self.lock:
            self.runs += 1

    # -- checked runs --------------------------------------------------------------

    def stop_sources(self, rng):
        """A config and metadata whose run may be cancelled or time out at a random moment."""
        config, metadata = tv.RunConfig(), tv.RunMetadata()
        roll = rng.random()
        if roll < 0.1:
            config.cancel_token = tv.CancelToken()
            threading.Timer(rng.random() / 2000, config.cancel_token.cancel).start()
        elif roll < 0.2:
            metadata = tv.RunMetadata(timeout_ms=rng.randint(0, 2))
        elif roll < 0.25:
            metadata = tv.RunMetadata(budget_cancel_token=tv.CancelToken())
            threading.Timer(rng.random() / 2000, metadata.budget_cancel_token.cancel).start()
        return config, metadata

    def checked(self, what, call, expect):
        try:
            output = call()
        except RuntimeError as error:
            if not any(word in str(error) for word in STOP_ERRORS):
                self.fail(f"{what}: {error!r}")
            return
        except Exception as error:  # noqa: BLE001 - every other failure is the test's finding
            self.fail(f"{what}: {error!r}")
            return
        if expect is not None and not expect(output):
            self.fail(f"{what}: unexpected output {output!r}")
        self.counted()

    def one_sync_run(self, rng, thread_name):
        config, metadata = self.stop_sources(rng)
        choice = rng.randrange(7)
        if choice == 0:
            config.thread_id = f"{thread_name}-{rng.randrange(4)}"
            self.checked("fan", lambda: self.fan.run(config, metadata).output["log"],
                         lambda log: sorted(log[-4:-1]) == ["a", "b", "c"] and log[-1] == "j")
        elif choice == 1:
            self.checked("wide", lambda: self.wide.run(config, metadata).output["log"],
                         lambda log: sorted(log[:3]) == ["a", "b", "c"] and log[3:] == ["j"])
        elif choice == 2:
            self.checked("sends", lambda: self.sends.run(config, metadata).output["out"],
                         lambda out: sorted(out) == [x * x for x in range(6)])
        elif choice == 3:
            self.checked("nested", lambda: self.nested.run(config, metadata).output["out"],
                         lambda out: out == [16])
        elif choice == 4:
            config.thread_id = f"{thread_name}-agent-{rng.randrange(1 << 30)}"
            config.input = {"messages": [{"role": "user", "content": "tea?"}]}
            self.checked("agent", lambda: self.agent.run(config, metadata).output["messages"][-1]["content"],
                         lambda last: last == "found green")
        elif choice == 5:
            config.input = ASK_THE_MODEL
            self.checked("slow model", lambda: self.slow_agent.run(config, metadata).output["messages"][-1]["content"],
                         lambda last: last == "pong")
        else:
            config.thread_id = f"{thread_name}-ask-{rng.randrange(1 << 30)}"
            self.checked("pause", lambda: self.pause_and_resume(config, metadata, rng),
                         lambda log: sorted(log) == ["a", "answer", "j"])

    def pause_and_resume(self, config, metadata, rng):
        paused = self.asking.run(config, metadata)
        if not paused.interrupted:
            raise AssertionError("the run did not pause")
        return self.asking.resume(config.thread_id, "answer").output["log"]

    # -- actors -------------------------------------------------------------------

    def guarded(self, actor, *args):
        def body():
            try:
                actor(*args)
            except Exception:  # noqa: BLE001 - reported as the workload's failure
                self.fail(traceback.format_exc())
        return body

    def sync_runner(self, seed, name):
        rng = random.Random(seed)
        while self.running():
            self.one_sync_run(rng, name)

    def async_runner(self, seed, name):
        rng = random.Random(seed)

        async def one(engine, expect_key, expect, given=None):
            config, _ = self.stop_sources(rng)  # awaitable runs take no metadata
            if given is not None:
                config.input = given
            if rng.random() < 0.3:
                events = []
                result = await engine.run_stream_async(config, events.append)
                if not events:
                    self.fail("a stream delivered no event")
            else:
                result = await engine.run_async(config)
            if not expect(result.output[expect_key]):
                self.fail(f"async {expect_key}: {result.output!r}")
            self.counted()

        async def guarded(coro):
            try:
                await coro
            except RuntimeError as error:
                if not any(word in str(error) for word in STOP_ERRORS):
                    self.fail(f"async: {error!r}")

        async def loop():
            while self.running():
                await asyncio.gather(*(guarded(one(*rng.choice([
                    (self.wide, "log", lambda log: sorted(log[:3]) == ["a", "b", "c"]),
                    (self.sends, "out", lambda out: sorted(out) == [x * x for x in range(6)]),
                    (self.nested, "out", lambda out: out == [16]),
                    (self.slow_agent, "messages", lambda messages: messages[-1]["content"] == "pong", ASK_THE_MODEL),
                    (self.blocking_node, "messages", lambda messages: messages[-1]["content"] == "pong",
                     ASK_THE_MODEL),
                    (self.blocking_tool, "messages", lambda messages: messages[-1]["content"] == "pong",
                     ASK_THE_MODEL),
                    (self.awaits_run, "out", lambda out: sorted(out) == [x * x for x in range(6)]),
                ]))) for _ in range(rng.randint(1, 8))))

        asyncio.run(loop())

    def meddler(self, seed, name):
        """Changes settings and reads, edits and forks threads while runs go on."""
        rng = random.Random(seed)
        while self.running():
            engine = rng.choice(self.engines)
            action = rng.randrange(9)
            try:
                if action == 0:
                    engine.set_tool_gate(None)
                elif action == 1:
                    engine.set_store(None)
                elif action == 2:
                    self.wide.set_node_cache_max_entries(rng.randrange(3))
                elif action == 3:
                    self.wide.clear_node_cache()
                    self.wide.node_cache_stats()
                elif action == 4:
                    self.fan.update_state(f"meddle-{rng.randrange(3)}", {"log": ["m"]})
                elif action == 5:
                    source = f"meddle-{rng.randrange(3)}"
                    self.fan.update_state(source, {"log": ["m"]})
                    self.fan.fork(source, f"{source}-fork-{rng.randrange(1 << 30)}")
                elif action == 6:
                    self.fan.get_state_history(f"sync-0-{rng.randrange(4)}")
                elif action == 7:
                    rng.choice([self.wide, self.sends]).set_worker_count(rng.choice([1, 2, 8]))
                else:
                    self.wide.set_node_cache_enabled("b", rng.random() < 0.5)
            except RuntimeError as error:
                # Refusals the engine documents: no thread yet, or workers resized mid-run.
                if not any(text in str(error) for text in ("no checkpoint", "not found", "in flight")):
                    self.fail(f"meddle {action}: {error!r}")
            time.sleep(rng.random() / 1000)

    def start(self, daemon):
        rng = random.Random(self.seed)
        actors = [(self.sync_runner, "sync-0"), (self.sync_runner, "sync-1"), (self.async_runner, "async-0"),
                  (self.async_runner, "async-1"), (self.meddler, "meddle")]
        threads = [threading.Thread(target=self.guarded(actor, rng.randrange(1 << 30), name), daemon=daemon)
                   for actor, name in actors]
        for thread in threads:
            thread.start()
        return threads


def problems_in_child(work):
    """In a child of fork: the parent's engines and stores serve a run each, or,
    when a parent thread was changing one at the fork, refuse with their error."""
    problems = []
    runs = [(lambda: work.fan.run(tv.RunConfig(thread_id="child")).output["log"][-4:-1], ["a", "b", "c"]),
            (lambda: sorted(work.sends.run(tv.RunConfig()).output["out"]), [x * x for x in range(6)]),
            (lambda: sorted(fan_out().run(tv.RunConfig()).output["log"][:3]), ["a", "b", "c"])]  # made in the child
    for run, expected in runs:
        try:
            if sorted(run()) != expected:
                problems.append(f"unexpected output, not {expected}")
        except RuntimeError as error:
            if "made by the parent of this forked process" not in str(error):
                problems.append(traceback.format_exc())
        except BaseException:  # noqa: BLE001 - any failure in the child is reported by its status
            problems.append(traceback.format_exc())
    return problems


def forked_child(work):
    signal.alarm(30)  # a child that hangs ends by the alarm, with a status the parent sees
    problems = problems_in_child(work)
    for problem in problems:
        print(problem, flush=True)
    os._exit(3 if problems else 0)


def main(seed, seconds, ending):
    rng = random.Random(seed)
    work = Workload(seed, seconds)
    threads = work.start(daemon=ending == "exit")
    if ending == "exit":
        # Runs are in flight on daemon threads when the interpreter exits.
        time.sleep(rng.uniform(0.05, seconds))
        print("ok" if not work.failures else "\n".join(work.failures[:5]), flush=True)
        return
    if ending == "fork":
        children, ends = [], []
        while work.running():
            time.sleep(rng.uniform(0.01, 0.1))
            fork_everything.wait_for_room(children, ends, CHILDREN_AT_ONCE)
            pid = os.fork()
            if pid == 0:
                forked_child(work)
            children.append(pid)
        for end in ends + fork_everything.reap_all(children, 240):
            if end != 0:
                work.fail(f"forked child ended with {end}")
    if ending == "fork-everything":
        # Removed by the parent alone: a child's exit unwinds through this frame too.
        directory = tempfile.mkdtemp()
        everything = fork_everything.InUse(directory)
        everything.start()
        children, ends, forked = [], [], 0
        while work.running():
            time.sleep(rng.uniform(0.02, 0.2))
            fork_everything.wait_for_room(children, ends, CHILDREN_AT_ONCE)
            children.append(fork_everything.fork_child(everything, forked, lambda: problems_in_child(work)))
            forked += 1
        ends += fork_everything.reap_all(children, 240)
        everything.stop()
        everything.still_serve_the_parent()
        shutil.rmtree(directory)
        for failure in everything.failures + [f"forked child ended with {end}" for end in ends if end != 0]:
            work.fail(failure)
    for thread in threads:
        thread.join()
    if work.runs == 0:
        work.fail("no run finished")
    print("ok" if not work.failures else "\n".join(work.failures[:5]), flush=True)


if __name__ == "__main__":
    main(int(sys.argv[1]), float(sys.argv[2]), sys.argv[3])
