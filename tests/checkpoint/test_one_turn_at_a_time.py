"""One turn of a thread at a time (docs/stores.md, "Serving one thread from
several processes"): a run, resume or state edit of a thread whose turn is
running is refused before it loads or runs anything, within the process for
every store and across processes for the durable ones; a killed turn's claim
lapses within the lease; a turn that lost its claim saves nothing more; a new
turn on a paused thread is refused."""

import asyncio
import contextlib
import itertools
import json
import pathlib
import signal
import sqlite3
import subprocess
import sys
import threading
import time

import pytest

import tovaline as tv

import graph_fixtures
from pg_helpers import psql
from store_kinds import STORE_KINDS, make_store

WORKER = str(pathlib.Path(__file__).with_name("turn_worker.py"))
_types = itertools.count()


def contents(messages):
    return [message["content"] for message in messages]


class HeldTurns:
    """A chat engine on `store` whose model node, on the user turn "hold",
    waits until released: that turn is running meanwhile."""

    def __init__(self, store):
        self.store = store
        self.started, self.release = threading.Event(), threading.Event()
        held = self

        class Model(tv.GraphNode):
            def run(self, input):
                text = input.state.get("messages")[-1]["content"]
                if text == "hold":
                    held.started.set()
                    held.release.wait(60)
                return [tv.ChannelWrite("messages", [{"role": "assistant", "content": "answer to " + text}])]

        type_name = f"held_model_{next(_types)}"
        tv.NodeFactory.register_type(type_name, lambda name, config, ctx: Model(name, config, ctx))
        self.definition = {
            "name": "held_chat",
            "channels": {"messages": {"reducer": "append", "default": []}},
            "nodes": {"model": {"type": type_name}},
            "edges": [{"from": "__start__", "to": "model"}, {"from": "model", "to": "__end__"}],
        }
        self.engine = self.compile(store)

    def compile(self, store):
        return tv.GraphEngine.compile(self.definition, tv.NodeContext(), store)

    @staticmethod
    def config(thread_id, text):
        return tv.RunConfig(thread_id=thread_id, input={"messages": [{"role": "user", "content": text}]},
                            resume_if_exists=True)

    def turn(self, thread_id, text, engine=None):
        return (engine or self.engine).run(self.config(thread_id, text))

    @contextlib.contextmanager
    def running(self, thread_id):
        """The turn "hold" of `thread_id` runs (on another thread) for the length of the block;
        yields what the turn ended with ({"result": ...} or {"error": ...}), filled in after it."""
        ended = {}

        def hold():
            try:
                ended["result"] = self.turn(thread_id, "hold")
            except Exception as error:  # noqa: BLE001 (the test reads it)
                ended["error"] = error

        runner = threading.Thread(target=hold)
        runner.start()
        try:
            assert self.started.wait(30), ended
            yield ended
        finally:
            self.release.set()
            runner.join(60)


def refuses(call, thread_id):
    with pytest.raises(tv.ThreadBusyError, match=f"thread '{thread_id}' has a turn running") as refused:
        call()
    assert refused.value.thread_id == thread_id
    assert isinstance(refused.value, RuntimeError)


async def awaited(start, *args):
    return await start(*args)


# What a second caller may try while a turn of "t" runs: each is refused.
REFUSED_WHILE_RUNNING = {
    "run": lambda held: held.turn("t", "second click"),
    "run_async": lambda held: asyncio.run(awaited(held.engine.run_async, held.config("t", "second click"))),
    "run_stream": lambda held: held.engine.run_stream(held.config("t", "second click"), lambda event: None),
    "resume": lambda held: held.engine.resume("t"),
    "resume_from": lambda held: held.engine.resume_from(tv.RunConfig(thread_id="t"), held.store.load_latest("t").id),
    "update_state": lambda held: held.engine.update_state("t", {"messages": [{"role": "user", "content": "edit"}]}),
    "fork into it": lambda held: held.engine.fork("other", "t"),
    "another engine on the store": lambda held: held.turn("t", "second click", held.compile(held.store)),
}


@pytest.mark.parametrize("kind", STORE_KINDS)
def test_a_second_caller_is_refused_while_a_turn_runs_in_the_process(kind, request):
    store = make_store(kind, request)
    held = HeldTurns(store)
    held.turn("other", "first")  # a thread to fork from
    with held.running("t") as ended:
        for name, call in REFUSED_WHILE_RUNNING.items():
            with pytest.raises(tv.ThreadBusyError, match="thread 't' has a turn running") as refused:
                call(held)
            assert refused.value.thread_id == "t", name
        # Reads never wait, another thread runs, and the running thread may be copied.
        assert contents(held.engine.get_state("t")["channels"]["messages"]["value"]) == ["hold"]
        assert contents(held.turn("other", "again").output["messages"])[-1] == "answer to again"
        held.engine.fork("t", "t-copy")
    assert ended["result"].output["messages"][-1]["content"] == "answer to hold"

    # Nothing of the refused calls was saved: one turn, in one unbranched history.
    history = store.list("t", 100)
    assert contents(history[0].channel_values["messages"]) == ["hold", "answer to hold"]
    assert [checkpoint.parent_id for checkpoint in history] == [checkpoint.id for checkpoint in history[1:]] + [""]
    # The next turn is a normal one.
    assert contents(held.turn("t", "next").output["messages"]) == ["hold", "answer to hold", "next", "answer to next"]
    assert contents(store.load_latest("t-copy").channel_values["messages"]) == ["hold"]


def test_runs_without_a_thread_id_are_not_held_back_by_each_other():
    held = HeldTurns(tv.InMemoryCheckpointStore())
    with held.running(""):
        assert held.turn("", "meanwhile").output["messages"][-1]["content"] == "answer to meanwhile"


class Worker:
    """A process of turn_worker.py serving one turn."""

    def __init__(self, kind, location, thread_id, text, launcher=()):
        self.text = text
        self.process = subprocess.Popen([*launcher, sys.executable, WORKER, kind, location, thread_id, text],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, cwd=pathlib.Path(__file__).parent)

    def start_turn(self):
        """Starts the turn and returns once its node runs."""
        assert self.read() == {"ready": True}
        self.tell()
        assert self.read() == {"running": self.text}

    def read(self):
        line = self.process.stdout.readline()
        assert line, self.process.stderr.read()
        return json.loads(line)

    def tell(self):
        self.process.stdin.write("\n")
        self.process.stdin.flush()

    def finish(self):
        self.process.communicate(timeout=60)
        assert self.process.returncode == 0

    def kill(self):
        self.process.kill()
        self.process.communicate(timeout=60)


def test_two_processes_racing_for_one_thread_run_one_turn(durable):
    kind, location = durable
    graph_fixtures.open_store(kind, location)  # the schema exists before the workers race
    workers = [Worker(kind, location, "ticket-42", text) for text in ("left click", "right click")]
    try:
        for worker in workers:
            assert worker.read() == {"ready": True}
        for worker in workers:  # both start their turn at once
            worker.tell()
        first = [worker.read() for worker in workers]
        # Exactly one runs its node; the other is refused, naming the thread.
        (winner, text), = [(worker, line["running"]) for worker, line in zip(workers, first) if "running" in line]
        (refusal,) = [line for line in first if "running" not in line]
        assert refusal["thread_id"] == "ticket-42"
        assert "thread 'ticket-42' has a turn running" in refusal["refused"]
        winner.tell()
        assert winner.read() == {"answered": text}
        for worker in workers:
            worker.finish()
    finally:
        for worker in workers:
            if worker.process.poll() is None:
                worker.kill()

    store = graph_fixtures.open_store(kind, location)
    assert contents(store.load_latest("ticket-42").channel_values["messages"]) == [text, "answer to " + text]
    assert len(store.list("ticket-42", 100)) == 2  # the winner's input and its step, nothing of the loser
    held = HeldTurns(store)
    assert contents(held.turn("ticket-42", "next").output["messages"])[2:] == ["next", "answer to next"]


def worker_in_its_turn(kind, location, thread_id, text, launcher=()):
    """A worker process whose turn of `thread_id` is running (started through
    the command `launcher`, if any)."""
    graph_fixtures.open_store(kind, location)  # the schema exists before the worker claims
    worker = Worker(kind, location, thread_id, text, launcher)
    try:
        worker.start_turn()
    except BaseException:
        worker.kill()
        raise
    return worker


def test_a_killed_turns_thread_is_taken_at_once_and_goes_on_from_its_last_checkpoint(durable):
    kind, location = durable
    worker_in_its_turn(kind, location, "crash", "dies here").kill()
    held = HeldTurns(graph_fixtures.open_store(kind, location))
    after = held.turn("crash", "next")  # no lease to wait for: its owner is seen dead
    # The dead turn's last checkpoint (its input) is where the thread goes on.
    assert contents(after.output["messages"]) == ["dies here", "next", "answer to next"]


@pytest.mark.timeout(180)
def test_a_frozen_turn_that_lost_its_claim_cannot_write_over_the_next_owners_turn(durable):
    kind, location = durable
    frozen = worker_in_its_turn(kind, location, "t", "frozen turn")
    try:
        frozen.process.send_signal(signal.SIGSTOP)  # a debugger, a suspended VM: no renewals
        held = HeldTurns(graph_fixtures.open_store(kind, location))
        taken = graph_fixtures.once_the_claim_lapses(kind, lambda: held.turn("t", "takes over"))
        assert contents(taken.output["messages"]) == ["frozen turn", "takes over", "answer to takes over"]
        frozen.process.send_signal(signal.SIGCONT)
        frozen.tell()  # its model answers at last
        outcome = frozen.read()
        assert "thread 't' is no longer held by this run" in outcome["failed"]
        frozen.finish()
    finally:
        if frozen.process.poll() is None:
            frozen.process.send_signal(signal.SIGCONT)
            frozen.kill()
    latest = graph_fixtures.open_store(kind, location).load_latest("t")
    assert contents(latest.channel_values["messages"]) == ["frozen turn", "takes over", "answer to takes over"]


def claims_table(kind, location):
    """Runs SQL on the store's database from outside, as another process would."""
    if kind == "sqlite":
        def run(sql):
            with contextlib.closing(sqlite3.connect(location, isolation_level=None)) as connection:
                return [list(row) for row in connection.execute(sql)]
        return run
    return lambda sql: [line.split("|") for line in psql(location, sql).splitlines()]


def test_a_turn_whose_claim_was_taken_saves_nothing_more(durable):
    kind, location = durable
    store = graph_fixtures.open_store(kind, location)
    held = HeldTurns(store)
    outside = claims_table(kind, location)
    with held.running("t") as ended:
        # As a process that took the thread once this one's lease lapsed (frozen, cut off) would.
        outside("UPDATE tovaline_thread_claims SET owner = 'another process' WHERE thread_id = 't'")
    assert "is no longer held by this run" in str(ended["error"])
    assert "thread 't'" in str(ended["error"])
    assert [contents(checkpoint.channel_values["messages"]) for checkpoint in store.list("t", 100)] == [["hold"]]
    # The new owner's claim is untouched by the failed run's end.
    assert outside("SELECT owner FROM tovaline_thread_claims WHERE thread_id = 't'") == [["another process"]]


def test_a_long_turn_keeps_its_claim_and_leaves_none_behind(durable):
    kind, location = durable
    held = HeldTurns(graph_fixtures.open_store(kind, location))
    outside = claims_table(kind, location)
    expires = ("SELECT expires_at FROM tovaline_thread_claims WHERE thread_id = 't'" if kind == "sqlite" else
               "SELECT extract(epoch FROM expires_at) FROM tovaline_thread_claims WHERE thread_id = 't'")
    with held.running("t") as ended:
        first = float(outside(expires)[0][0])
        give_up = time.monotonic() + 3 * graph_fixtures.CLAIM_RENEWAL_S
        while float(outside(expires)[0][0]) == first:  # renewed by the heartbeat, on its own
            assert time.monotonic() < give_up, "the claim was not renewed"
            time.sleep(0.2)
    assert "result" in ended
    assert int(outside("SELECT count(*) FROM tovaline_thread_claims")[0][0]) == 0


def test_the_applications_own_lock_on_the_thread_does_not_block_its_run(pg_database):
    # The natural lock of an application that serialises a thread's turns
    # itself; the store's locks are in a key space of their own.
    session = subprocess.Popen(["psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", pg_database.uri],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        session.stdin.write("SELECT pg_advisory_lock(hashtextextended('t', 0)); SELECT 'held';\n")
        session.stdin.flush()
        session.stdout.readline()
        assert session.stdout.readline().strip() == "held"
        held = HeldTurns(tv.PostgresCheckpointStore(pg_database.uri, 2))
        stop = tv.CancelToken()
        watchdog = threading.Timer(30, stop.cancel)  # a run the lock held up would stop here, not hang
        watchdog.start()
        try:
            config = held.config("t", "hello")
            config.cancel_token = stop
            result = held.engine.run(config)
        finally:
            watchdog.cancel()
        assert contents(result.output["messages"]) == ["hello", "answer to hello"]
    finally:
        session.communicate("SELECT pg_advisory_unlock_all();\n", timeout=60)


# Each way of starting a new turn on thread "t" with `config`.
NEW_TURN = {
    "run": lambda engine, config: engine.run(config),
    "run_async": lambda engine, config: asyncio.run(awaited(engine.run_async, config)),
    "run_stream": lambda engine, config: engine.run_stream(config, lambda event: None),
}


@pytest.mark.parametrize("start", NEW_TURN)
@pytest.mark.parametrize("kind", STORE_KINDS)
def test_a_new_turn_on_a_paused_thread_is_refused(kind, start, request):
    store = make_store(kind, request)
    graph_fixtures.register()
    engine = tv.GraphEngine.compile(graph_fixtures.chain(interrupt_before=["b"]), tv.NodeContext(), store)
    paused = engine.run(tv.RunConfig(thread_id="t", input={}))
    before = [checkpoint.id for checkpoint in store.list("t", 100)]

    with pytest.raises(tv.ThreadPausedError) as refused:
        NEW_TURN[start](engine, tv.RunConfig(thread_id="t", input={"trail": ["new turn"]}, resume_if_exists=True))
    text = str(refused.value)
    assert f"run: thread 't' is paused at node 'b' (checkpoint '{paused.checkpoint_id}')" in text
    assert "resume(thread_id, value)" in text and '"A turn that did not finish"' in text
    refusal = refused.value
    assert (refusal.thread_id, refusal.node, refusal.checkpoint_id) == ("t", "b", paused.checkpoint_id)
    assert isinstance(refused.value, RuntimeError) and not isinstance(refused.value, tv.ThreadBusyError)
    assert [checkpoint.id for checkpoint in store.list("t", 100)] == before
    # The pause is still there to answer.
    assert engine.resume("t").output["trail"] == ["a", "b", "c"]
