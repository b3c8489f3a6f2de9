"""Context stores and turn assembly: history appends per second in memory and in a SQLite
file (synchronous commits, as the checkpoint store), and one assembly of a 200-message
history under a budget that drops half of it."""

import os
import sys
import tempfile
import time

from tovaline_engine import _tovaline as tv

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "context"))
from feeds import append_chain, epoch  # noqa: E402


def _appends_per_second(store, count):
    feed = tv.ContextStoreFeed("owner", "feed")
    start = time.perf_counter()
    append_chain(tv, store, feed, count, content="a message of ordinary length, some forty bytes")
    return count / (time.perf_counter() - start)


def _assemble_ms(rounds=50):
    store = tv.InMemoryContextStore()
    feed = tv.ContextStoreFeed("owner", "feed")
    append_chain(tv, store, feed, 200, content="x" * 200)
    turn_epoch = epoch(tv, store, feed, 1, 200)
    params = tv.CompletionParams("model", [tv.ChatMessage("user", "next?")])
    full = tv.RuntimeTurnAssembler(store).assemble("owner", turn_epoch, params)[1].estimated_input_tokens
    assembler = tv.RuntimeTurnAssembler(store, [], full // 2)
    kept = assembler.assemble("owner", turn_epoch, params)[1]
    assert 90 <= kept.raw_through_sequence - kept.raw_from_sequence + 1 <= 110, "half of the history should go"
    start = time.perf_counter()
    for _ in range(rounds):
        assembler.assemble("owner", turn_epoch, params)
    return (time.perf_counter() - start) / rounds * 1e3


def run():
    rows = [("context store: history appends, in memory", _appends_per_second(tv.InMemoryContextStore(), 5000),
             "appends/s")]
    with tempfile.TemporaryDirectory() as folder:
        store = tv.SQLiteContextStore(os.path.join(folder, "context.db"))
        rows.append(("context store: history appends, SQLite file (synchronous commits)",
                     _appends_per_second(store, 300), "appends/s"))
    rows.append(("turn assembler: assemble 200-message history, budget drops half", _assemble_ms(), "ms/assemble"))
    return rows
