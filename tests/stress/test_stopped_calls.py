"""Many calls of one graph stopped at random moments and resumed until done, on
one SQLite store: no task that finished runs again, whatever stopped its call.

The graph has the shapes whose results a stop must keep: a Send fan-out into
a barrier, a loop back through it, a pause and a node that fails once. Each
call is stopped by a deadline of 0-3 ms, by its caller's cancel 0-3 ms in, or
(awaited) by cancelling the awaiting task; the next call resumes the thread
from its latest checkpoint. Short here; `make stress` runs it for
TOVALINE_STRESS_SECONDS."""

import asyncio
import collections
import os
import random
import threading
import time

import pytest

import tovaline as tv

from graph.engine_helpers import node_type

SECONDS = float(os.environ.get("TOVALINE_STRESS_SECONDS", "1.5"))
SEED = int(os.environ.get("TOVALINE_STRESS_SEED", "1"))
ROUNDS = 2  # times the loop goes through the fan-out


class Ledger:
    """Every finished task's run, by thread, step, node and Send input."""

    def __init__(self):
        self.lock = threading.Lock()
        self.finished = collections.Counter()
        self.failed_once = set()

    def finish(self, name, input, writes):
        ctx = input.ctx
        sent = input.state.get("__input__") if name == "work" else None
        with self.lock:
            self.finished[(ctx.thread_id, ctx.step, name, repr(sent))] += 1
        return writes

    def fail_once(self, thread_id):
        with self.lock:
            if thread_id in self.failed_once:
                return False
            self.failed_once.add(thread_id)
            return True

    def runs_again(self):
        return {task: count for task, count in self.finished.items() if count > 1}


def graph(ledger):
    def node(fn):
        return {"type": node_type(lambda name, input: fn(name, input))}

    def split(name, input):
        return ledger.finish(name, input, [tv.Send("work", {"i": i}) for i in range(3)] + [tv.ChannelWrite("log", name)])

    def work(name, input):
        time.sleep(0.0005)  # long enough for stops to land inside the step
        return ledger.finish(name, input, [tv.ChannelWrite("log", f"work {input.state.get('__input__')['i']}")])

    def join(name, input):
        rounds = (input.state.get("rounds") or 0) + 1
        target = "split" if rounds < ROUNDS else "finish"
        return ledger.finish(name, input, tv.Command(target, [tv.ChannelWrite("rounds", rounds)]))

    def gate(name, input):
        if input.ctx.resume_value is None:
            raise tv.NodeInterrupt("go on?")
        return ledger.finish(name, input, [tv.ChannelWrite("log", name)])

    def flaky(name, input):
        if ledger.fail_once(input.ctx.thread_id):
            raise RuntimeError("flaky fails once")
        return ledger.finish(name, input, [tv.ChannelWrite("log", name)])

    plain = node(lambda name, input: ledger.finish(name, input, [tv.ChannelWrite("log", name)]))
    return {
        "channels": {"log": {"reducer": "append", "default": []}, "rounds": {}},
        "nodes": {"split": node(split), "tick": plain, "work": node(work), "join": node(join), "finish": plain,
                  "gate": node(gate), "flaky": node(flaky)},
        "edges": [{"from": "__start__", "to": "split"}, {"from": "split", "to": "tick"},
                  {"from": ["work", "tick"], "to": "join"},
                  {"from": "finish", "to": "gate"}, {"from": "finish", "to": "flaky"},
                  {"from": "gate", "to": "__end__"}, {"from": "flaky", "to": "__end__"}],
    }


def stopped(error):
    return str(error).startswith(("run deadline passed (", "run cancelled (")) or str(error) == "flaky fails once"


async def awaited(engine, config, chance):
    task = asyncio.ensure_future(engine.run_async(config))
    await asyncio.sleep(chance.uniform(0, 0.003))
    task.cancel()
    try:
        return await task
    except asyncio.CancelledError:
        return None


def one_call(engine, store, thread_id, chance, started):
    """One call of the thread, stopped at random; its result, or None when it stopped."""
    config, metadata = tv.RunConfig(thread_id=thread_id, input={}), tv.RunMetadata()
    how = chance.choice(["deadline", "cancel", "awaited cancel", "none"])
    if started and how == "awaited cancel":
        how = "cancel"  # resumes are not awaited
    if how == "deadline":
        metadata.set_timeout_ms(chance.randint(0, 3))
    elif how == "cancel":
        config.cancel_token = tv.CancelToken()
        threading.Timer(chance.uniform(0, 0.003), config.cancel_token.cancel).start()
    # An awaited call that the cancel reaches late stops as the others do: at the failing node, say.
    try:
        if how == "awaited cancel":
            return asyncio.run(awaited(engine, config, chance))
        if not started:
            return engine.run(config, metadata)
        latest = store.load_latest(thread_id)
        return engine.resume_from(config, latest.id, "go", metadata)
    except RuntimeError as error:
        if not stopped(error):
            raise
        return None


@pytest.mark.timeout(300 + SECONDS * 4)
def test_no_finished_task_of_a_stopped_call_runs_again(tmp_path):
    chance = random.Random(SEED)
    ledger = Ledger()
    store = tv.SqliteCheckpointStore(str(tmp_path / "threads.db"))
    engine = tv.GraphEngine.compile(graph(ledger), tv.NodeContext(), store)
    ends = time.monotonic() + SECONDS
    threads = 0
    while time.monotonic() < ends or threads < 20:
        thread_id = f"t{threads}"
        threads += 1
        for _ in range(500):
            started = store.load_latest(thread_id) is not None
            result = one_call(engine, store, thread_id, chance, started)
            if result is not None and not result.interrupted:
                break
        else:
            pytest.fail(f"thread {thread_id} was not done after 500 calls")
        assert sorted(result.output["log"]).count("gate") == 1
        assert not ledger.runs_again(), ledger.runs_again()
