"""Sealed runtime-context records: create + serialize_canonical + parse, per record of a
typical epoch (20 history records, 5 artifacts, the epoch itself), and how that grows
with the size of a record."""

import os
import sys
import time

from tovaline_engine import _tovaline as tv

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "context"))
from sealed_kinds import artifact_data, epoch_data, history_data  # noqa: E402

ROUNDS = 200


def _round_trip_us(items):
    """Mean microseconds per record of create + serialize_canonical + parse."""
    start = time.perf_counter()
    for _ in range(ROUNDS):
        for sealed_class, data in items:
            sealed_class.parse(sealed_class.create(data).serialize_canonical())
    return (time.perf_counter() - start) / (ROUNDS * len(items)) * 1e6


def _history_of_size(size):
    data = history_data(tv)
    data.message.content = "x" * size
    return [(tv.RuntimeHistoryRecord, data)]


def run():
    epoch = [(tv.RuntimeHistoryRecord, history_data(tv, i)) for i in range(20)]
    epoch += [(tv.ContextArtifact, artifact_data(tv, i)) for i in range(5)]
    epoch += [(tv.ContextEpoch, epoch_data(tv))]
    rows = [("context: create+serialize+parse per record of a 20-message, 5-artifact epoch",
             _round_trip_us(epoch), "us/record")]
    for size in (1_000, 10_000, 100_000):
        rows.append((f"context: history record round trip, {size // 1000} kB message", _round_trip_us(_history_of_size(size)),
                     "us/record"))
    return rows
