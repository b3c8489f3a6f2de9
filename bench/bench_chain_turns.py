"""What one run of the 3-node chain costs on a durable store, called as users
call it (a fresh RunConfig each run, its output read): a new thread each run
or a `resume_if_exists` turn on an existing thread, one after another or from
8 threads at once, each on thread ids of its own. Every turn row first runs
one untimed turn on each of its threads, so each timed turn continues a
thread the store already holds. Each row comes twice: wall time, and the
process's CPU time (every thread's: the store's claim keeper's included),
which tells builds apart where waits for the disk hide it in the wall clock."""

import pathlib
import tempfile
import threading
import time
import uuid

import tovaline as tv

from bench_checkpoint_stores import CHAIN, postgres_database, register_chain_step

RUNS = 200
THREADS = 8
POOL_SIZE = THREADS


def durable_stores(folder, pg_uri):
    return [
        ("sqlite file", lambda: tv.SqliteCheckpointStore(str(pathlib.Path(folder) / f"{uuid.uuid4().hex}.db"))),
        ("postgres", lambda: tv.PostgresCheckpointStore(pg_uri, POOL_SIZE)),
    ]


class Caller:
    """Runs the chain on behalf of one user thread: `turns` keeps it on one
    thread id, otherwise every run starts a thread of its own."""

    def __init__(self, engine, name, turns):
        self.engine, self.name, self.turns, self.runs = engine, name, turns, 0

    def run_once(self):
        thread_id = self.name if self.turns else f"{self.name}-{self.runs}"
        self.runs += 1
        result = self.engine.run(tv.RunConfig(thread_id=thread_id, input={}, resume_if_exists=self.turns))
        return result.output


def microseconds_per_run(store, callers, turns):
    """Wall and process CPU time of RUNS runs shared among `callers` threads, per run."""
    engine = tv.GraphEngine.compile(CHAIN, tv.NodeContext(), store)
    prefix = uuid.uuid4().hex[:8]
    everyone = [Caller(engine, f"{prefix}-{index}", turns) for index in range(callers)]
    for caller in everyone:  # the thread exists (turns) and the store is warm
        caller.run_once()
    per_caller = RUNS // callers

    def runs(caller):
        for _ in range(per_caller):
            caller.run_once()

    threads = [threading.Thread(target=runs, args=(caller,)) for caller in everyone]
    started, cpu_started = time.perf_counter(), time.process_time()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    runs_made = per_caller * callers
    return ((time.perf_counter() - started) / runs_made * 1e6,
            (time.process_time() - cpu_started) / runs_made * 1e6)


def run():
    register_chain_step()
    rows = []
    with tempfile.TemporaryDirectory() as folder, postgres_database() as pg_uri:
        for name, make in durable_stores(folder, pg_uri):
            for callers, how in ((1, "one after another"), (THREADS, f"{THREADS} threads at once")):
                for turns, what in ((False, "new thread each run"), (True, "resume_if_exists turn each run")):
                    wall, cpu = microseconds_per_run(make(), callers, turns)
                    row = f"3-node chain per run, {what}, {how} ({name})"
                    rows.append((row, wall, "us/run"))
                    rows.append((f"{row}, process CPU", cpu, "CPU us/run"))
    return rows
