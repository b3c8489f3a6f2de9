"""Awaitable runs under asyncio: run_async and run_stream_async."""

import asyncio
import gc
import os
import subprocess
import sys
import textwrap
import threading
import time
import warnings
import weakref

import pytest

import tovaline as tv
from engine_helpers import chain, compile_graph, counting_loop, node_type


def threads_named(name):
    """The number of the process's threads named `name`."""
    names = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as comm:
                names.append(comm.read().strip())
        except FileNotFoundError:  # the thread ended meanwhile
            pass
    return names.count(name)


def io_threads():
    """The process's threads named as the runtime's I/O thread."""
    return threads_named("tovaline-io")


def test_outside_a_running_loop_raises_and_starts_nothing():
    script = textwrap.dedent(
        """
        import os, sys
        sys.path.insert(0, sys.argv[1])
        import tovaline as tv
        from engine_helpers import chain, compile_graph
        engine = compile_graph(chain("a"))
        before = len(os.listdir("/proc/self/task"))
        for call in (lambda: engine.run_async(tv.RunConfig()),
                     lambda: engine.run_stream_async(tv.RunConfig(), print)):
            try:
                call()
            except RuntimeError as error:
                print(type(error).__name__, "no running event loop" in str(error))
        print(len(os.listdir("/proc/self/task")) - before)
        """
    )
    out = subprocess.run(
        [sys.executable, "-c", script, os.path.dirname(__file__)], capture_output=True, text=True, timeout=60
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["RuntimeError", "True", "RuntimeError", "True", "0"]


@pytest.mark.asyncio
async def test_gathered_runs_each_get_their_own_result():
    engine = counting_loop()
    first, second = await asyncio.gather(
        engine.run_async(tv.RunConfig(thread_id="x", max_steps=5)),
        engine.run_async(tv.RunConfig(thread_id="y", max_steps=9)),
    )
    assert (first.output["n"], second.output["n"]) == (5, 9)
    assert isinstance(first, tv.RunResult)


@pytest.mark.asyncio
async def test_runs_reuse_one_runtime_thread():
    engine = counting_loop()

    async def batch(prefix):
        await asyncio.gather(*(engine.run_async(tv.RunConfig(thread_id=f"{prefix}{i}", max_steps=2)) for i in range(8)))

    # The runtime's pools start threads as runs need them; the I/O thread
    # (timers for outcomes held back) is one for the whole process, if any.
    for round in range(4):
        await batch(f"r{round}-")
        assert io_threads() <= 1


@pytest.mark.asyncio
async def test_a_run_without_a_token_gets_one_the_caller_never_sees():
    seen = []
    engine = counting_loop(lambda input: seen.append(input.ctx.cancel_token is not None))
    config = tv.RunConfig(max_steps=2)
    await engine.run_async(config)
    assert seen == [True, True]
    assert config.cancel_token is None


@pytest.mark.parametrize("how", ["future", "awaiting task", "gather"])
@pytest.mark.parametrize("method", ["run_async", "run_stream_async"])
@pytest.mark.asyncio
async def test_cancelling_the_future_cancels_the_run(method, how):
    loop = asyncio.get_running_loop()
    loop_errors = []
    loop.set_exception_handler(lambda loop, context: loop_errors.append(context))
    started = threading.Event()
    engine = counting_loop(lambda input: (started.set(), time.sleep(0.001)))
    token = tv.CancelToken()
    config = tv.RunConfig(thread_id="slow", max_steps=2_000_000_000)
    config.cancel_token = token
    args = (config,) if method == "run_async" else (config, lambda event: None)
    future = getattr(engine, method)(*args)
    if how == "future":
        awaiting = future
    elif how == "awaiting task":
        awaiting = asyncio.ensure_future(_await(future))
    else:
        awaiting = asyncio.gather(future)
    await loop.run_in_executor(None, started.wait, 30)
    awaiting.cancel()
    with pytest.raises(asyncio.CancelledError):
        await awaiting
    assert future.cancelled()
    assert token.is_cancelled()
    # The engine stops at its next cancellation point; its late outcome must be dropped quietly.
    for _ in range(20):
        await asyncio.sleep(0.01)
    assert loop_errors == []


async def _await(future):
    return await future


@pytest.mark.asyncio
async def test_stream_events_arrive_on_the_loop_thread_before_the_result():
    engine = compile_graph(chain("a", "b"))
    loop_thread = threading.get_ident()
    events = []

    def on_event(event):
        events.append((threading.get_ident(), event))

    result = await engine.run_stream_async(tv.RunConfig(stream_mode=tv.StreamMode.EVENTS), on_event)
    assert result.output["log"] == ["a", "b"]
    assert {thread for thread, _ in events} == {loop_thread}
    kinds = [(event.type, event.node_name) for _, event in events]
    assert kinds == [
        (tv.GraphEvent.Type.NODE_START, "a"),
        (tv.GraphEvent.Type.NODE_END, "a"),
        (tv.GraphEvent.Type.NODE_START, "b"),
        (tv.GraphEvent.Type.NODE_END, "b"),
    ]
    # Each event object is the callback's own: changing it changes nothing else.
    events[0][1].node_name = "changed"
    assert events[1][1].node_name == "a"


@pytest.mark.asyncio
async def test_gathered_streams_each_see_their_own_events_in_order_before_their_result():
    engine = compile_graph(chain("a", "b", "c"))
    seen = {}
    done_before_events = []

    def collector(name):
        seen[name] = []
        return lambda event: seen[name].append((event.type, event.node_name))

    async def one(name):
        result = await engine.run_stream_async(
            tv.RunConfig(thread_id=name, stream_mode=tv.StreamMode.EVENTS), collector(name)
        )
        done_before_events.append(len(seen[name]) == 6)
        return result

    results = await asyncio.gather(*(one(f"s{i}") for i in range(20)))
    assert [r.output["log"] for r in results] == [["a", "b", "c"]] * 20
    assert all(done_before_events)
    expected = [(t, n) for n in "abc" for t in (tv.GraphEvent.Type.NODE_START, tv.GraphEvent.Type.NODE_END)]
    assert all(events == expected for events in seen.values())


@pytest.mark.asyncio
async def test_a_failing_stream_callback_is_reported_by_the_loop_and_the_run_goes_on():
    loop = asyncio.get_running_loop()
    reported = []
    loop.set_exception_handler(lambda loop, context: reported.append(context))
    engine = compile_graph(chain("a", "b"))
    calls = []

    def on_event(event):
        calls.append(event.node_name)
        raise ValueError("callback broke")

    result = await engine.run_stream_async(tv.RunConfig(stream_mode=tv.StreamMode.EVENTS), on_event)
    assert result.output["log"] == ["a", "b"]
    assert calls == ["a", "a", "b", "b"]
    assert len(reported) == 4
    assert all(isinstance(context["exception"], ValueError) for context in reported)



@pytest.mark.asyncio
async def test_a_stream_callback_may_start_more_runs_on_its_loop():
    # Each event of the first runs starts another run from within the loop's
    # hand-over of events: the loop keeps watching until the last is resolved.
    engine = compile_graph(chain("a", "b"))
    started = []

    def on_event(event):
        if len(started) < 30:
            started.append(engine.run_stream_async(tv.RunConfig(thread_id=f"n{len(started)}"), on_event))

    first = await asyncio.gather(*(engine.run_stream_async(tv.RunConfig(thread_id=f"f{i}"), on_event) for i in range(3)))
    while not all(future.done() for future in started):
        await asyncio.gather(*started)
    assert len(started) == 30
    assert [r.output["log"] for r in first + [f.result() for f in started]] == [["a", "b"]] * 33

@pytest.mark.asyncio
async def test_engine_errors_match_the_synchronous_run():
    class Refused(Exception):
        pass

    def fail(name, input):
        raise Refused("no")

    engine = compile_graph(chain("a", node=node_type(fail)))
    with pytest.raises(Refused) as sync_error:
        engine.run(tv.RunConfig())
    with pytest.raises(Refused) as async_error:
        await engine.run_async(tv.RunConfig())
    assert (async_error.value.node_name, async_error.value.attempts) == (
        sync_error.value.node_name,
        sync_error.value.attempts,
    )


def test_exit_with_a_run_in_flight_is_clean():
    script = textwrap.dedent(
        """
        import asyncio, os, sys, threading
        sys.path.insert(0, sys.argv[1])
        import tovaline as tv
        from engine_helpers import compile_graph, node_type

        started = threading.Event()
        def inc(name, input):
            started.set()
            return tv.ChannelWrite("n", input.state.get("n") + 1)
        engine = compile_graph({
            "channels": {"n": {"default": 0}},
            "nodes": {"inc": {"type": node_type(inc)}},
            "edges": [{"from": "__start__", "to": "inc"}, {"from": "inc", "to": "inc"}],
        })

        async def main():
            engine.run_async(tv.RunConfig(max_steps=2_000_000_000))
            await asyncio.get_running_loop().run_in_executor(None, started.wait, 30)
            print("leaving with a run in flight", flush=True)

        asyncio.run(main())
        """
    )
    out = subprocess.run(
        [sys.executable, "-c", script, os.path.dirname(__file__)], capture_output=True, text=True, timeout=60
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout == "leaving with a run in flight\n"
    assert "Fatal" not in out.stderr and "Traceback" not in out.stderr


def event_descriptors():
    """How many event descriptors loops watch: one each while they have runs in flight.

    The runtime's I/O thread, started by the first outcome held back, has one of
    its own for as long as the process lives."""
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink(f"/proc/self/fd/{fd}") == "anon_inode:[eventfd]"
        except FileNotFoundError:  # closed meanwhile
            pass
    return count - io_threads()


def sleeping_chain(seconds, finished=None):
    def nap(name, input):
        time.sleep(seconds)
        if finished is not None:
            finished.append(name)
        return tv.ChannelWrite("log", name)

    return compile_graph(chain("nap", node=node_type(nap)))


def test_loops_stop_watching_once_their_runs_are_resolved():
    engine = compile_graph(chain("a", "b"))
    before = event_descriptors()

    async def batch():
        results = await asyncio.gather(*(engine.run_async(tv.RunConfig(thread_id=str(i))) for i in range(50)))
        assert [r.output["log"] for r in results] == [["a", "b"]] * 50

    for _ in range(5):
        asyncio.run(batch())
    assert event_descriptors() == before


class HeldRuns:
    """Runs of a node that waits for `finish()`, started on a loop the test drives."""

    def __init__(self, count=3):
        self.count = count
        self.release = threading.Event()
        self.done = []

        def wait(name, input):
            self.release.wait(30)
            self.done.append(name)
            return tv.ChannelWrite("log", name)

        self.engine = compile_graph(chain("w", node=node_type(wait)))

    def start(self, loop, stream=False):
        def run(thread_id):
            if not stream:
                return self.engine.run_async(tv.RunConfig(thread_id=thread_id))
            # A callback that refers to its loop, as one that puts events on an asyncio queue does.
            return self.engine.run_stream_async(
                tv.RunConfig(thread_id=thread_id, stream_mode=tv.StreamMode.EVENTS), lambda event, loop=loop: None
            )

        async def start():
            return [run(str(i)) for i in range(self.count)]

        return loop.run_until_complete(start())

    def finish(self):
        self.release.set()
        deadline = time.monotonic() + 30
        while len(self.done) < self.count and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.05)  # the run threads hand over (and drop) the outcomes after the nodes return
        assert len(self.done) == self.count


def test_a_loop_closed_with_runs_in_flight_drops_their_outcomes():
    runs = HeldRuns()
    engine = runs.engine
    engine_refs = sys.getrefcount(engine)
    before = event_descriptors()
    loop = asyncio.new_event_loop()
    futures = runs.start(loop)
    loop.close()
    runs.finish()
    assert not any(f.done() for f in futures)
    del futures
    assert event_descriptors() == before
    assert sys.getrefcount(engine) == engine_refs  # nothing holds the engine for the dropped runs


@pytest.mark.parametrize("stream", [False, True], ids=["run_async", "run_stream_async"])
@pytest.mark.parametrize("finished", [False, True], ids=["runs in flight", "outcomes waiting"])
def test_a_loop_dropped_without_closing_is_collected_with_its_descriptor(finished, stream):
    runs = HeldRuns()
    before = event_descriptors()
    loop = asyncio.new_event_loop()
    runs.start(loop, stream)
    collected = weakref.ref(loop)
    if finished:  # the outcomes wait in the inbox of a loop nobody runs any more
        runs.finish()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ResourceWarning)  # unclosed event loop
        del loop
        gc.collect()
    assert collected() is None
    runs.finish()
    assert event_descriptors() == before


@pytest.mark.asyncio
async def test_an_outcome_is_not_held_back_behind_runs_still_waiting_to_start():
    # More slow runs than the pool has threads keep runs waiting to start
    # while a quick one finishes: its result still arrives at once, not when a
    # slow run makes room.
    finished = []
    slow = sleeping_chain(1.0, finished)
    quick = compile_graph(chain("q"))
    runs = [slow.run_async(tv.RunConfig(thread_id=f"s{i}")) for i in range(31)]
    await asyncio.sleep(0.2)  # the pool grows to one thread per waiting run
    quick_run = quick.run_async(tv.RunConfig(thread_id="q"))
    runs += [slow.run_async(tv.RunConfig(thread_id=f"t{i}")) for i in range(4)]
    result = await quick_run
    assert result.output["log"] == ["q"]
    assert finished == []
    await asyncio.gather(*runs)
    assert len(finished) == 35


@pytest.mark.asyncio
async def test_runs_finishing_while_the_loop_is_busy_reach_their_own_futures():
    # The loop's thread stays busy while every run finishes: the outcomes wait
    # in its inbox and are resolved together, each in its own future.
    count = 300
    ran = threading.Semaphore(0)

    def echo(name, input):
        ran.release()
        return tv.ChannelWrite("log", input.ctx.thread_id)

    engine = compile_graph(chain("echo", node=node_type(echo)))
    futures = [engine.run_async(tv.RunConfig(thread_id=f"t{i}")) for i in range(count)]
    for _ in range(count):  # blocks the loop, as a long callback would
        assert ran.acquire(timeout=30)
    time.sleep(0.05)  # the run threads hand their outcomes over after the nodes return
    assert not any(future.done() for future in futures)
    results = await asyncio.wait_for(asyncio.gather(*futures), timeout=30)
    assert [result.output["log"] for result in results] == [[f"t{i}"] for i in range(count)]


@pytest.mark.asyncio
async def test_cancelling_one_gathered_run_leaves_the_others_their_results():
    loop = asyncio.get_running_loop()
    loop_errors = []
    loop.set_exception_handler(lambda loop, context: loop_errors.append(context))
    release = threading.Event()

    def echo_or_wait(name, input):
        if input.ctx.thread_id == "held":
            release.wait(30)
        return tv.ChannelWrite("log", input.ctx.thread_id)

    engine = compile_graph(chain("echo", node=node_type(echo_or_wait)))
    token = tv.CancelToken()
    held_config = tv.RunConfig(thread_id="held")
    held_config.cancel_token = token
    names = [f"t{i}" for i in range(100)]
    futures = [engine.run_async(tv.RunConfig(thread_id=name)) for name in names[:50]]
    held = engine.run_async(held_config)
    futures += [engine.run_async(tv.RunConfig(thread_id=name)) for name in names[50:]]
    others = asyncio.gather(*futures)
    held.cancel()
    release.set()
    results = await asyncio.wait_for(others, timeout=30)
    assert [result.output["log"] for result in results] == [[name] for name in names]
    assert held.cancelled()
    assert token.is_cancelled()
    for _ in range(20):  # the held run's late outcome is dropped quietly
        await asyncio.sleep(0.01)
    assert loop_errors == []


def pausing_engine(release=None):
    """Node "ask" pauses on its first call in a thread; resumed, it waits for `release` and writes the answer."""

    asked = set()

    def ask(name, input):
        if input.ctx.thread_id not in asked:
            asked.add(input.ctx.thread_id)
            raise tv.NodeInterrupt("approve?", {"amount": 3})
        if release is not None:
            release.wait(30)
        return tv.ChannelWrite("answer", input.ctx.resume_value)

    return compile_graph(
        {
            "channels": {"answer": {}},
            "nodes": {"ask": {"type": node_type(ask)}},
            "edges": [{"from": "__start__", "to": "ask"}, {"from": "ask", "to": "__end__"}],
        },
        tv.InMemoryCheckpointStore(),
    )


@pytest.mark.asyncio
async def test_resume_async_continues_the_paused_thread():
    engine = pausing_engine()
    paused = await engine.run_async(tv.RunConfig(thread_id="t"))
    assert (paused.interrupted, paused.interrupt_value) == (True, {"amount": 3})
    done = await engine.resume_async("t", {"approved": True})
    assert not done.interrupted
    assert done.output["answer"] == {"approved": True}


@pytest.mark.asyncio
async def test_cancelling_resume_async_leaves_the_resume_running():
    release = threading.Event()
    engine = pausing_engine(release)
    await engine.run_async(tv.RunConfig(thread_id="t"))
    future = engine.resume_async("t", "yes")
    future.cancel()
    release.set()
    # The resume still completes and checkpoints its result; the outcome is discarded.
    for _ in range(500):
        state = engine.get_state("t")
        if state["channels"]["answer"]["value"] == "yes":
            break
        await asyncio.sleep(0.01)
    assert engine.get_state("t")["channels"]["answer"]["value"] == "yes"
    assert future.cancelled()


@pytest.mark.asyncio
async def test_resume_async_errors_match_the_synchronous_resume():
    engine = pausing_engine()
    with pytest.raises(RuntimeError) as sync_error:
        engine.resume("never-ran", None)
    with pytest.raises(RuntimeError) as async_error:
        await engine.resume_async("never-ran")
    assert str(async_error.value) == str(sync_error.value)


@pytest.mark.parametrize("method", ["run_async", "run_stream_async", "resume_async"])
def test_a_run_started_by_a_later_exit_handler_fails_instead_of_hanging(method):
    # Exit handlers run last registered first: this one runs after the
    # module's own, which has stopped the pool of awaitable runs.
    script = textwrap.dedent(
        """
        import asyncio, atexit, os, sys

        def late():
            args = {"run_async": (tv.RunConfig(),), "run_stream_async": (tv.RunConfig(), print),
                    "resume_async": ("t",)}[sys.argv[2]]
            async def go():
                return await getattr(engine, sys.argv[2])(*args)
            try:
                asyncio.run(go())
            except RuntimeError as error:
                print(error, flush=True)

        atexit.register(late)
        sys.path.insert(0, sys.argv[1])
        import tovaline as tv
        from engine_helpers import chain, compile_graph
        engine = compile_graph(chain("a"), tv.InMemoryCheckpointStore())
        """
    )
    out = subprocess.run(
        [sys.executable, "-c", script, os.path.dirname(__file__), method], capture_output=True, text=True, timeout=60
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout == "the pool of awaitable runs has stopped: the interpreter is exiting\n"


@pytest.mark.asyncio
async def test_awaitable_runs_waiting_at_once_outnumber_the_run_threads():
    # Each run fails once and then waits out a long retry delay: 300 runs all
    # reach that wait together on far fewer threads only if a waiting run
    # holds no thread of the pool. Cancelling them ends every wait at once.
    first_attempts = []

    def fails_first(name, input):
        first_attempts.append(input.ctx.thread_id)
        raise ValueError("not yet")

    engine = compile_graph(chain("f", node=node_type(fails_first)))
    waiting = tv.RetryPolicy()
    waiting.max_retries = 1
    waiting.initial_delay_ms = 600_000
    engine.set_retry_policy(waiting)
    configs = [tv.RunConfig(thread_id=f"w{i}") for i in range(300)]
    for config in configs:
        config.cancel_token = tv.CancelToken()
    runs = [engine.run_async(config) for config in configs]
    while len(first_attempts) < len(runs):
        await asyncio.sleep(0.01)
    assert len(set(first_attempts)) == len(runs)
    assert threads_named("tovaline-runs") < 100
    for config in configs:
        config.cancel_token.cancel()
    outcomes = await asyncio.gather(*runs, return_exceptions=True)
    assert all(isinstance(o, RuntimeError) and "run cancelled" in str(o) for o in outcomes)


@pytest.mark.skipif("detect_stack_use_after_return=1" in os.environ.get("ASAN_OPTIONS", ""),
                    reason="AddressSanitizer's check of returned frames needs megabytes of address space per thread")
def test_awaitable_runs_still_run_when_no_stack_can_be_reserved():
    # With the address space used up, a run gets no fiber of its own: it runs
    # on a thread of the pool instead, holding it while it waits, and still ends.
    script = textwrap.dedent(
        """
        import asyncio, resource, sys
        sys.path.insert(0, sys.argv[1])
        import tovaline as tv
        from engine_helpers import chain, compile_graph
        engine = compile_graph(chain("a", "b"))

        async def runs(count):
            results = await asyncio.gather(*[engine.run_async(tv.RunConfig(thread_id=f"t{i}")) for i in range(count)])
            return [r.output["log"] for r in results]

        asyncio.run(runs(1))  # the pool's thread exists before the limit
        with open("/proc/self/status") as status:
            size = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (size + (4 << 20), resource.RLIM_INFINITY))
        print(asyncio.run(runs(3)))
        """
    )
    out = subprocess.run(
        [sys.executable, "-c", script, os.path.dirname(__file__)], capture_output=True, text=True, timeout=60
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == str([["a", "b"]] * 3)
