"""Runs that wait for their model: N one-call agent runs (`llm_call` with the
built-in OpenAIProvider) against a loopback chat-completions server that answers
every request 1 s after it came, whole or streamed.

For each batch: the wall time, the concurrency reached (N x 1 s / wall: N when
every call was in flight together), the most threads the process had while it
ran (/proc/self/status) and the memory each waiting run cost (the growth of the
process's resident set from before the batch to its peak, over N).

Runs whose Python code blocks: N awaitable runs, each a model call answered
after 0.2 s, then 0.5 s of blocking Python code (time.sleep, standing for a
blocking client) in a Python node or in a plain Python tool (policy Reentrant)
the model asks for. All overlapping, a batch takes about 0.7 s (the tool's
runs ask the model twice: about 0.9 s). Wall time and the most threads.

The server runs in a child process (tests/waiting_model_server.py), so it never
competes for this process's interpreter lock or descriptors.
"""

import asyncio
import pathlib
import resource
import sys
import threading
import time

import tovaline as tv

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
from waiting_model_server import WaitingModelServer, blocking_agent, one_call_agent  # noqa: E402

MODEL_SECONDS = 1.0
GATHERED = (100, 1_000, 5_000, 10_000)
THREADS = 200
WEBSOCKET_GATHERED = 1_000
BLOCKING_MODEL_SECONDS = 0.2
BLOCK_SECONDS = 0.5
BLOCKING = (40, 200)


def _status(field):
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise LookupError(field)


class _Peaks:
    """The most threads and resident kilobytes of this process while it is entered."""

    def __enter__(self):
        self.rss_before = _status("VmRSS")
        self.threads = self.rss = 0
        self._done = threading.Event()
        self._sampler = threading.Thread(target=self._sample)
        self._sampler.start()
        return self

    def _sample(self):
        while not self._done.wait(0.01):
            self.threads = max(self.threads, _status("Threads") - 1)  # less the sampler itself
            self.rss = max(self.rss, _status("VmRSS"))

    def __exit__(self, *exc):
        self._done.set()
        self._sampler.join()


def _config(index, stream):
    config = tv.RunConfig(thread_id=f"t{index}", input={"messages": [{"role": "user", "content": "ping"}]})
    if stream:
        config.stream_mode = tv.StreamMode.TOKENS
    return config


def _gathered(engine, count, stream):
    def on_event(event):
        pass

    async def go():
        runs = [engine.run_stream_async(_config(i, True), on_event) if stream else engine.run_async(_config(i, False))
                for i in range(count)]
        return await asyncio.gather(*runs)

    return asyncio.run(go())


def _on_threads(engine, count, stream):
    results = [None] * count

    def run(index):
        if stream:
            results[index] = engine.run_stream(_config(index, True), lambda event: None)
        else:
            results[index] = engine.run(_config(index, False))

    threads = [threading.Thread(target=run, args=(index,)) for index in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return results


def _rows(name, count, batch):
    with _Peaks() as peaks:
        started = time.perf_counter()
        results = batch()
        wall = time.perf_counter() - started
    if len(results) != count or any(r.output["messages"][-1]["content"] != "pong" for r in results):
        raise RuntimeError(f"{name}: not every run got the model's answer")
    return [
        (f"{name}: wall", wall, "s"),
        (f"{name}: concurrency reached", count * MODEL_SECONDS / wall, "calls"),
        (f"{name}: peak threads", peaks.threads, "threads"),
        (f"{name}: memory per waiting run", max(peaks.rss - peaks.rss_before, 0) / count, "KiB"),
    ]


def _blocking_rows(name, count, engine):
    with _Peaks() as peaks:
        started = time.perf_counter()
        results = _gathered(engine, count, False)
        wall = time.perf_counter() - started
    if len(results) != count or any(r.output["messages"][-1]["content"] != "pong" for r in results):
        raise RuntimeError(f"{name}: not every run got the model's answer")
    return [(f"{name}: wall", wall, "s"), (f"{name}: peak threads", peaks.threads, "threads")]


def blocking_code_rows():
    rows = []
    with WaitingModelServer(delay=BLOCKING_MODEL_SECONDS) as server:
        for where, what in (("node", "a Python node"), ("tool", "a plain Python tool")):
            engine = blocking_agent(server.base_url, lambda: time.sleep(BLOCK_SECONDS), where)
            engine.run(_config(-1, False))
            for count in BLOCKING:
                rows += _blocking_rows(f"blocking code, run_async x{count} under gather, model call then "
                                       f"{BLOCK_SECONDS} s blocked in {what}", count, engine)
    return rows


def run():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    rows = []
    with WaitingModelServer(delay=MODEL_SECONDS) as server:
        engine = one_call_agent(server.base_url)
        engine.run(_config(-1, False))  # warm: the engine's threads and the first connection
        for stream in (False, True):
            form = "streamed" if stream else "whole"
            for count in GATHERED:
                rows += _rows(f"waiting runs, run_async x{count} under gather, {form}", count,
                              lambda: _gathered(engine, count, stream))
            rows += _rows(f"waiting runs, engine.run on {THREADS} threads, {form}", THREADS,
                          lambda: _on_threads(engine, THREADS, stream))
        # The responses dialect's WebSocket mode: a connection per call in flight.
        engine = one_call_agent(server.base_url, websocket=True)
        engine.run(_config(-1, False))
        rows += _rows(f"waiting runs over a WebSocket, run_async x{WEBSOCKET_GATHERED} under gather, streamed",
                      WEBSOCKET_GATHERED, lambda: _gathered(engine, WEBSOCKET_GATHERED, True))
        rows += _rows(f"waiting runs over a WebSocket, engine.run on {THREADS} threads, streamed", THREADS,
                      lambda: _on_threads(engine, THREADS, True))
    return rows + blocking_code_rows()


if __name__ == "__main__":
    for name, figure, unit in run():
        print(f"{name}: {figure:.3f} {unit}")
