"""Model calls in flight at once: a call that waits for its model is a socket on
one of the engine's I/O threads, not a thread of a shared pool, so as many runs
as the caller starts wait for their model at the same time, over HTTP and over
the WebSocket mode alike."""

import asyncio
import concurrent.futures
import os
import pathlib
import queue
import subprocess
import sys
import threading

import pytest

import tovaline as tv
from waiting_model_server import one_call_agent

# Far more than any pool of threads the engine keeps.
CALLS_AT_ONCE = 300
TRANSPORTS = pytest.mark.parametrize("websocket", [False, True], ids=["http", "websocket"])


def ask(thread):
    return tv.RunConfig(thread_id=thread, input={"messages": [{"role": "user", "content": "ping"}]})


@TRANSPORTS
@pytest.mark.parametrize("stream", [False, True], ids=["whole", "streamed"])
def test_runs_on_as_many_threads_wait_for_their_models_at_once(waiting_model_server, stream, websocket):
    # The server answers nobody until every call is open: the runs finish only
    # if all of their calls were in flight together.
    server = waiting_model_server(answer_when_open=CALLS_AT_ONCE)
    engine = one_call_agent(server.base_url, websocket)
    answers, tokens, errors = {}, {}, []

    def run(index):
        config = ask(f"t{index}")
        try:
            if stream:
                config.stream_mode = tv.StreamMode.TOKENS
                events = []
                result = engine.run_stream(config, events.append)
                tokens[index] = [event.data["token"] for event in events if event.type == tv.GraphEvent.Type.LLM_TOKEN]
            else:
                result = engine.run(config)
            answers[index] = result.output["messages"][-1]["content"]
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=run, args=(index,)) for index in range(CALLS_AT_ONCE)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

    assert errors == []
    assert answers == {index: "pong" for index in range(CALLS_AT_ONCE)}
    if stream:
        assert tokens == {index: ["po", "ng"] for index in range(CALLS_AT_ONCE)}
    assert server.stats()["most_open"] == CALLS_AT_ONCE


@TRANSPORTS
@pytest.mark.parametrize("stream", [False, True], ids=["whole", "streamed"])
@pytest.mark.asyncio
async def test_awaitable_runs_wait_for_their_models_at_once(waiting_model_server, stream, websocket):
    # As above, with awaitable runs on the engine's few run threads: a run
    # waiting for its model is a suspended fiber, not a thread.
    server = waiting_model_server(answer_when_open=CALLS_AT_ONCE)
    engine = one_call_agent(server.base_url, websocket)
    tokens = {}

    async def run(index):
        config = ask(f"t{index}")
        if not stream:
            return await engine.run_async(config)
        config.stream_mode = tv.StreamMode.TOKENS
        events = []
        result = await engine.run_stream_async(config, events.append)
        tokens[index] = [event.data["token"] for event in events if event.type == tv.GraphEvent.Type.LLM_TOKEN]
        return result

    results = await asyncio.gather(*[run(index) for index in range(CALLS_AT_ONCE)])
    assert [r.output["messages"][-1]["content"] for r in results] == ["pong"] * CALLS_AT_ONCE
    if stream:
        assert tokens == {index: ["po", "ng"] for index in range(CALLS_AT_ONCE)}
    assert server.stats()["most_open"] == CALLS_AT_ONCE


@TRANSPORTS
@pytest.mark.asyncio
async def test_cancelled_awaitable_runs_close_their_requests_at_once(waiting_model_server, websocket):
    # 1,000 runs wait for a server that never answers; cancelling their
    # futures ends every run and closes every connection.
    runs_at_once = 1000
    server = waiting_model_server()
    engine = one_call_agent(server.base_url, websocket)
    futures = [engine.run_async(ask(f"c{index}")) for index in range(runs_at_once)]
    while server.stats()["most_open"] < runs_at_once:
        await asyncio.sleep(0.05)
    for future in futures:
        future.cancel()
    outcomes = await asyncio.gather(*futures, return_exceptions=True)
    assert all(isinstance(o, asyncio.CancelledError) for o in outcomes)
    while server.stats()["closed"] < runs_at_once:
        await asyncio.sleep(0.05)
    assert server.stats()["answered"] == 0


RUNS_ON_FEW_DESCRIPTORS = """
import os, resource, sys, threading

here, quick_url, held_url, free, calls = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
websocket = sys.argv[6] == "websocket"
sys.path[:0] = [here, here.rsplit("/", 1)[0]]  # this folder, and tests/ for the model server
from test_waiting_calls import ask, one_call_agent

# A first call starts the engine's I/O thread, whose own descriptors then count among those open.
one_call_agent(quick_url, websocket).run(ask("warm"))
engine = one_call_agent(held_url, websocket)
open_now = len(os.listdir("/proc/self/fd")) - 1  # less the one the listing used
resource.setrlimit(resource.RLIMIT_NOFILE, (open_now + free, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
printing = threading.Lock()

def run(index):
    try:
        line = "answered " + engine.run(ask(f"t{index}")).output["messages"][-1]["content"]
    except Exception as error:
        line = "failed " + str(error)
    with printing:
        print(line, flush=True)

threads = [threading.Thread(target=run, args=(index,)) for index in range(calls)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
"""


# UBSan's check of an object's dynamic type reads the object through a pipe it
# opens for the check: in a process with no descriptor free, it finds any object
# unreadable and reports a valid one as having an "invalid vptr", fatally in the
# sanitizer build. The child below uses its descriptors up on purpose.
@pytest.mark.skipif(bool(os.environ.get("TOVALINE_SANITIZER")),
                    reason="the sanitizers' dynamic type check needs a free descriptor")
@pytest.mark.parametrize(
    "websocket, expected",
    [(False, "openai: HTTP request failed: no socket could be opened (the process's open-file limit is reached)"),
     (True, "openai-responses: WebSocket connect failed: no socket could be opened (the process's open-file limit is "
            "reached)")],
    ids=["http", "websocket"],
)
def test_runs_that_find_no_descriptor_fail_clearly_and_the_others_finish(waiting_model_server, websocket, expected):
    quick, held = waiting_model_server(delay=0), waiting_model_server()
    free, calls = 4, 12
    child = subprocess.Popen(
        [sys.executable, "-c", RUNS_ON_FEW_DESCRIPTORS, str(pathlib.Path(__file__).parent), quick.base_url,
         held.base_url, str(free), str(calls), "websocket" if websocket else "http"],
        stdout=subprocess.PIPE, text=True)
    lines = queue.Queue()
    reader = threading.Thread(target=lambda: [lines.put(line.rstrip("\n")) for line in child.stdout])
    reader.start()
    # The held requests are answered once every run either holds a
    # connection or has failed for want of one (or the child has died: its
    # status then says how).
    seen = []
    while len(seen) + held.stats()["most_open"] < calls and child.poll() is None:
        try:
            seen.append(lines.get(timeout=0.1))
        except queue.Empty:
            pass
    held.release()
    assert child.wait(60) == 0
    reader.join()
    while not lines.empty():
        seen.append(lines.get())

    failed = [line for line in seen if line.startswith("failed ")]
    assert sorted(set(seen) - set(failed)) == ["answered pong"]
    assert len(seen) == calls
    assert 0 < len(failed) < calls
    assert held.stats()["answered"] == calls - len(failed)
    for line in failed:
        assert expected in line


EXIT_WHILE_CALLS_WAIT = """
import asyncio, json, sys, threading, time, urllib.request

here, url, stats_url = sys.argv[1], sys.argv[2], sys.argv[3]
sys.path[:0] = [here, here.rsplit("/", 1)[0]]  # this folder, and tests/ for the model server
import tovaline as tv
from test_waiting_calls import ask, one_call_agent

engine = one_call_agent(url)

def run(index, stream):
    config = ask(f"t{index}")
    try:
        if stream:
            config.stream_mode = tv.StreamMode.TOKENS
            engine.run_stream(config, lambda event: None)
        else:
            engine.run(config)
    except RuntimeError:
        pass  # the run fails once the interpreter exits under it

async def gathered():
    # Every run's outcome is taken: each fails once the interpreter exits under it.
    await asyncio.gather(*(engine.run_async(ask(f"a{index}")) for index in range(4)), return_exceptions=True)

for index in range(8):
    threading.Thread(target=run, args=(index, index % 2 == 1), daemon=True).start()
threading.Thread(target=asyncio.run, args=(gathered(),), daemon=True).start()
while json.loads(urllib.request.urlopen(stats_url, timeout=30).read())["most_open"] < 12:
    time.sleep(0.01)
print("exiting")
"""


def test_interpreter_exit_with_model_calls_waiting_is_clean_every_time(waiting_model_server):
    # Whole and streamed calls of runs on daemon threads and of awaitable runs
    # are all waiting for a server that never answers when the interpreter exits.
    def exit_once(_):
        server = waiting_model_server()
        stats_url = server.base_url.removesuffix("/v1") + "/stats"
        return subprocess.run([sys.executable, "-c", EXIT_WHILE_CALLS_WAIT, str(pathlib.Path(__file__).parent),
                               server.base_url, stats_url], capture_output=True, text=True, timeout=60)

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        outcomes = list(pool.map(exit_once, range(12)))
    failed = [(out.returncode, out.stderr[-500:]) for out in outcomes if out.returncode != 0 or out.stderr]
    assert failed == []
    assert all(out.stdout == "exiting\n" for out in outcomes)


BURSTS_ON_FEW_DESCRIPTORS = """
import asyncio, os, resource, sys

# The open-file limit leaves `room` descriptors past those open after a first
# call. Each burst is a URL, a number of runs at once and, unless "-", how many
# descriptors are left free before it starts (the rest of the room is filled).
here, room, bursts = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
sys.path[:0] = [here, here.rsplit("/", 1)[0]]  # this folder, and tests/ for the model server
from test_waiting_calls import ask, one_call_agent

def sockets():
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink(f"/proc/self/fd/{fd}").startswith("socket:")
        except OSError:
            pass  # the listing's own descriptor
    return count

one_call_agent(bursts[0]).run(ask("warm"))  # the engine's threads, and their own descriptors
before = sockets()
resource.setrlimit(resource.RLIMIT_NOFILE, (len(os.listdir("/proc/self/fd")) + room,
                                            resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
for url, calls, free in zip(bursts[::3], map(int, bursts[1::3]), bursts[2::3]):
    if free != "-":
        filler = []
        try:
            while True:
                filler.append(os.open("/dev/null", os.O_RDONLY))
        except OSError:
            pass
        for fd in filler[:int(free)]:
            os.close(fd)
    engine = one_call_agent(url)

    async def burst():
        return await asyncio.gather(*(engine.run_async(ask(f"b{index}")) for index in range(calls)),
                                    return_exceptions=True)

    failed = [str(outcome) for outcome in asyncio.run(burst()) if isinstance(outcome, BaseException)]
    print(len(failed), sockets() - before, failed[:1], flush=True)
"""


def bursts_on_few_descriptors(room, *bursts):
    """Runs the bursts (URL, runs at once, descriptors left free or "-") in a
    child process; for each, its failures, the sockets left open after it
    beyond those open before the first, and its first error."""
    done = subprocess.run([sys.executable, "-c", BURSTS_ON_FEW_DESCRIPTORS, str(pathlib.Path(__file__).parent),
                           str(room), *(str(value) for burst in bursts for value in burst)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    outcomes = [line.split(" ", 2) for line in done.stdout.splitlines()]
    assert len(outcomes) == len(bursts), done.stdout
    return [(int(failed), int(left_open), first_error) for failed, left_open, first_error in outcomes]


def test_a_bursts_connections_close_and_the_next_burst_to_another_host_finds_descriptors(waiting_model_server):
    # Two bursts of 300 runs (two multi handles' worth) to two hosts, with the
    # open-file limit leaving room for one burst's connections only.
    first, second = waiting_model_server(delay=0.5), waiting_model_server(delay=0.5)
    for failed, left_open, first_error in bursts_on_few_descriptors(400, (first.base_url, 300, "-"),
                                                                    (second.base_url, 300, "-")):
        assert (failed, first_error) == (0, "[]")
        # Each of the two handles the burst used keeps at most 16 connections,
        # and a pair of sockets of its own (libcurl's wake-up pair).
        assert left_open <= 2 * (16 + 2)


def test_a_request_short_of_descriptors_closes_the_idle_connections_of_an_earlier_burst(waiting_model_server):
    # 600 runs to one host leave three handles with 16 idle connections each,
    # well within their idle age. The next burst (200 runs, one handle) starts
    # with fewer descriptors free than it needs: the two handles it does not
    # use give theirs up.
    first, second = waiting_model_server(delay=0.5), waiting_model_server(delay=0.5)
    (first_failed, _, _), (failed, left_open, first_error) = bursts_on_few_descriptors(
        700, (first.base_url, 600, "-"), (second.base_url, 200, 200 - 8))
    assert (first_failed, failed, first_error) == (0, 0, "[]")
    assert left_open <= 16 + 2  # the one handle still open
