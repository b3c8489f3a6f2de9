"""What routing a model call through a runtime interposition controller costs: an
llm_call graph answered by a scripted Python provider, called directly and through a
controller (assembly from an empty epoch, a dispatch receipt persisted and settled)
with in-memory and with SQLite stores. Each run is a thread of its own, since a
thread's call at a step is one dispatch."""

import itertools
import os
import tempfile
import time

import tovaline as tv

RUNS = 1_000
AGENT = {
    "channels": {"messages": {"reducer": "append", "default": []}},
    "nodes": {"agent": {"type": "llm_call"}},
    "edges": [{"from": "__start__", "to": "agent"}, {"from": "agent", "to": "__end__"}],
}


class _Scripted(tv.Provider):
    def __init__(self):
        super().__init__()
        self.reply = tv.ChatCompletion()
        self.reply.message.role, self.reply.message.content = "assistant", "ok"

    def get_name(self):
        return "scripted"

    def complete(self, params):
        return self.reply


def _epoch(store):
    data = tv.ContextEpochData()
    data.run_id, data.feed_id = "bench", "chat"
    data.raw_window_digest = store.snapshot_history(tv.ContextStoreFeed("owner", "chat"), 0, 0).digest
    return tv.ContextEpoch.create(data)


def _time(engine, runs=RUNS, repeats=3):
    threads = itertools.count()
    message = {"messages": [{"role": "user", "content": "hello"}]}
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        for _ in range(runs):
            engine.run(tv.RunConfig(thread_id=f"bench-{next(threads)}", input=message))
        best = min(best, time.perf_counter() - start)
    return best / runs * 1e6


def run():
    provider = _Scripted()
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        db = os.path.join(folder, "runtime.db")
        stores = {
            "in-memory stores": (tv.InMemoryContextStore(), tv.InMemoryProviderDispatchReceiptStore()),
            "SQLite stores": (tv.SQLiteContextStore(db), tv.SQLiteProviderDispatchReceiptStore(db)),
        }
        engine = tv.GraphEngine.compile(AGENT, tv.NodeContext(provider=provider, model="m"))
        direct = _time(engine)
        rows.append(("interposition, llm_call, scripted provider, direct: per call", direct, "us"))
        for label, (contexts, dispatches) in stores.items():
            controller = tv.RuntimeInterpositionController(provider, contexts, dispatches, "bench")
            controller.activate("owner", _epoch(contexts))
            engine.set_runtime_interposition(controller)
            rows.append((f"interposition, llm_call, scripted provider, {label}: added per call",
                         _time(engine) - direct, "us"))
        engine.set_runtime_interposition(None)
    return rows


if __name__ == "__main__":
    for name, figure, unit in run():
        print(f"{name:<80} {figure:>12.3f}  {unit}")
