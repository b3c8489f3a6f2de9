"""Store calls made from Python (an engine's state reads and edits, a store
object's own methods) while the store waits: for a PostgreSQL server that was
stopped, or for a SQLite file whose write lock another process holds. The call
waits without the interpreter lock, so the caller's other threads run on, and
Ctrl-C on the main thread ends it with KeyboardInterrupt. Each case runs in a
child process of its own, on a cluster of its own that it stops."""

import contextvars
import pathlib
import subprocess
import sys
import textwrap
import threading

import process_groups
import pytest

import tovaline as tv

REPO = pathlib.Path(__file__).resolve().parents[2]
# Far short of how long the stores wait (15 s for a PostgreSQL server, 30 s for
# a SQLite lock) plus the interpreter's exit grace: a call that keeps the
# interpreter lock until its store gives up still ends in time, and fails its
# assertion instead of timing out.
CHILD_TIMEOUT = 90

PRELUDE = """
import os, signal, subprocess, sys, threading, time
import tovaline as tv

KIND, WHERE, CLUSTER_DIR, REPO = sys.argv[1:5]

class Noop(tv.GraphNode):
    def run(self, input):
        return [tv.ChannelWrite("x", 1)]

tv.NodeFactory.register_type("store_waits_noop", lambda name, config, ctx: Noop(name, config, ctx))
store = tv.PostgresCheckpointStore(WHERE, 4) if KIND == "postgres" else tv.SqliteCheckpointStore(WHERE)
engine = tv.GraphEngine.compile(
    {"channels": {"x": {"default": 0}}, "nodes": {"a": {"type": "store_waits_noop"}},
     "edges": [{"from": "__start__", "to": "a"}]},
    tv.NodeContext(), store)
engine.run(tv.RunConfig(thread_id="t"))
latest = store.load_latest("t")
write = tv.PendingWrite()

HOLD_WRITE_LOCK = '''
import sqlite3, sys
connection = sqlite3.connect(sys.argv[1], isolation_level=None)
connection.execute("BEGIN IMMEDIATE")
print("locked", flush=True)
sys.stdin.read()
'''

def make_the_store_wait():
    \"\"\"Stops the server, or has another process take the file's write lock; returns what lets it go.\"\"\"
    if KIND == "postgres":
        subprocess.run([os.path.join(REPO, "scripts", "postgres-stop"), CLUSTER_DIR], check=True, capture_output=True)
        return None
    holder = subprocess.Popen([sys.executable, "-c", HOLD_WRITE_LOCK, WHERE], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    assert holder.stdout.readline() == "locked\\n"
    def release():
        holder.stdin.close()
        holder.wait()
    return release
"""

# What a call does, by name: an expression of the child, and whether it writes
# (a SQLite file's write lock holds up only writes; readers go on beside it).
CALLS = {
    "engine.get_state": ("engine.get_state('t')", False),
    "engine.get_state_history": ("engine.get_state_history('t', 1)", False),
    "engine.update_state": ("engine.update_state('t', {'x': 2})", True),
    "engine.fork": ("engine.fork('t', 'u')", True),
    "store.save": ("store.save(latest)", True),
    "store.load_latest": ("store.load_latest('t')", False),
    "store.load_by_id": ("store.load_by_id(latest.id)", False),
    "store.list": ("store.list('t', 1)", False),
    "store.delete_thread": ("store.delete_thread('t')", True),
    "store.put_writes": ("store.put_writes('t', latest.id, write)", True),
    "store.get_writes": ("store.get_writes('t', latest.id)", False),
}

CASES = [("postgres", name) for name in CALLS] + [("sqlite", name) for name, (_, writes) in CALLS.items() if writes]


def script(name, *args):
    return subprocess.run(
        [str(REPO / "scripts" / name), *args], capture_output=True, text=True, check=True, timeout=120
    ).stdout


@pytest.fixture
def store_at(request, tmp_path):
    """(kind, where, cluster folder): a private cluster the child stops, or a SQLite file."""
    kind = request.param
    if kind == "sqlite":
        yield kind, str(tmp_path / "checkpoints.db"), ""
        return
    settings = dict(line.split("=", 1) for line in script("postgres-start").splitlines() if "=" in line)
    try:
        yield kind, settings["TOVALINE_TEST_PG_URI"], settings["TOVALINE_TEST_PG_DIR"]
    finally:
        script("postgres-stop", settings["TOVALINE_TEST_PG_DIR"])


def child_lines(store_at, body):
    source = process_groups.HEARS_CTRL_C + PRELUDE + textwrap.dedent(body)
    done = process_groups.run([sys.executable, "-c", source, *store_at, str(REPO)], CHILD_TIMEOUT)
    assert done.returncode == 0, f"exit status {done.returncode}: {done.stderr[-2000:]}"
    return done.stdout.splitlines()


@pytest.mark.parametrize(("store_at", "call"), CASES, indirect=["store_at"])
def test_other_threads_run_while_a_store_call_waits(store_at, call):
    # The main thread counts its own steps while a worker's call waits; a call
    # that kept the interpreter lock would let it take none until the store gave up.
    lines = child_lines(store_at, f"""
        make_the_store_wait()
        calling, ended = threading.Event(), threading.Event()
        def call():
            calling.set()
            try:
                {CALLS[call][0]}
            except Exception:
                pass
            ended.set()
        threading.Thread(target=call, daemon=True).start()
        calling.wait()
        steps = 0
        while steps < 20 and not ended.is_set():
            time.sleep(0.01)
            steps += 1
        print("the call still waits" if not ended.is_set() else "the call ended first")
    """)  # the interpreter's exit then stops the waiting call
    assert lines == ["the call still waits"]


@pytest.mark.parametrize(
    ("store_at", "call"),
    [("postgres", "engine.get_state"), ("postgres", "store.list"), ("postgres", "engine.update_state"),
     ("sqlite", "engine.update_state"), ("sqlite", "store.save")],
    indirect=["store_at"])
def test_ctrl_c_ends_a_store_call_waiting_on_the_main_thread(store_at, call):
    expression = CALLS[call][0]
    lines = child_lines(store_at, f"""
        release = make_the_store_wait()
        def press():
            time.sleep(0.5)
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=press, daemon=True).start()
        try:
            {expression}
            print("returned")
        except KeyboardInterrupt:
            print("KeyboardInterrupt")
        except Exception as error:
            print(type(error).__name__, error)
        if release:  # the store serves once it may
            release()
            {expression}
            print("served")
    """)
    assert lines == ["KeyboardInterrupt"] + (["served"] if store_at[0] == "sqlite" else [])


# The context variable a Python store's method reads: what the caller of a state read set.
CALLER = contextvars.ContextVar("caller", default="nobody")


class PythonStore(tv.CheckpointStore):
    """A store written in Python whose latest-checkpoint read is `load`."""

    def __init__(self, load):
        super().__init__()
        self.load = load

    def load_latest(self, thread_id):
        return self.load()

    def load_by_id(self, checkpoint_id):
        return None

    def list(self, thread_id, limit):
        return []


def compile_on(store):
    tv.NodeFactory.register_type("store_waits_noop", lambda name, config, ctx: Noop(name, config, ctx))
    return tv.GraphEngine.compile({"channels": {"x": {"default": 0}}, "nodes": {"a": {"type": "store_waits_noop"}},
                                   "edges": [{"from": "__start__", "to": "a"}]}, tv.NodeContext(), store)


class Noop(tv.GraphNode):
    def run(self, input):
        return []


def interrupt():
    raise KeyboardInterrupt("from the store")


def state_read_from_a_thread(read):
    """What read() returns or raises on a thread of its own that set CALLER first."""
    outcome = []

    def reading():
        CALLER.set("a worker")
        try:
            outcome.append(read())
        except BaseException as error:  # noqa: BLE001 (the test looks at it)
            outcome.append(error)

    worker = threading.Thread(target=reading)
    worker.start()
    worker.join()
    return outcome[0]


@pytest.mark.parametrize("from_a_thread", [False, True], ids=["main thread", "another thread"])
def test_a_python_store_serves_a_state_read_in_its_callers_context(from_a_thread):
    seen = []
    engine = compile_on(PythonStore(lambda: seen.append(CALLER.get())))
    if from_a_thread:
        assert state_read_from_a_thread(lambda: engine.get_state("t")) is None
        assert seen == ["a worker"]
    else:
        token = CALLER.set("the main thread")
        try:
            assert engine.get_state("t") is None
        finally:
            CALLER.reset(token)
        assert seen == ["the main thread"]


def test_an_interrupt_a_python_store_raises_in_a_state_read_reaches_the_caller_as_itself():
    engine = compile_on(PythonStore(interrupt))
    with pytest.raises(KeyboardInterrupt, match="from the store"):
        engine.get_state("t")
