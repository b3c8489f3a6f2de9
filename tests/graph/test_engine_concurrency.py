"""One engine shared by threads; cancellation and deadlines from outside the run."""

import threading

import pytest

import tovaline as tv
from engine_helpers import counting_loop


def test_two_threads_share_one_engine_with_their_own_thread_ids():
    inside = threading.Barrier(2, timeout=30)
    overlapped = []

    def meet(input):
        # Both runs are inside a node at the same moment: the engine really runs them at once.
        if input.ctx.step == 3:
            overlapped.append(input.ctx.thread_id)
            inside.wait()

    engine = counting_loop(meet, store=tv.InMemoryCheckpointStore())
    results = {}

    def worker(thread_id, steps):
        results[thread_id] = engine.run(tv.RunConfig(thread_id=thread_id, max_steps=steps)).output["n"]

    threads = [threading.Thread(target=worker, args=("x", 20)), threading.Thread(target=worker, args=("y", 30))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert results == {"x": 20, "y": 30}
    assert sorted(overlapped) == ["x", "y"]
    assert engine.get_state("x")["channels"]["n"]["value"] == 20


def test_cancel_from_another_thread_stops_the_run():
    started = threading.Event()
    engine = counting_loop(lambda input: started.set(), store=tv.InMemoryCheckpointStore())
    token = tv.CancelToken()
    config = tv.RunConfig(thread_id="c", max_steps=2_000_000_000)
    config.cancel_token = token

    def cancel_soon():
        started.wait(30)
        token.cancel()

    canceller = threading.Thread(target=cancel_soon)
    canceller.start()
    with pytest.raises(RuntimeError, match=r"run cancelled \(thread 'c'"):
        engine.run(config)
    canceller.join(30)


def test_passed_deadline_stops_the_run():
    engine = counting_loop(store=tv.InMemoryCheckpointStore())
    with pytest.raises(RuntimeError, match="run deadline passed"):
        engine.run(tv.RunConfig(thread_id="d", max_steps=2_000_000_000), tv.RunMetadata(timeout_ms=50))
