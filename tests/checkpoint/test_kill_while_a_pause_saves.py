"""A process killed while a pause keeps its step's results: whatever instant the
kill comes, no task result that was durable runs again on the next resume."""

import subprocess
import sys

import pytest

# argv: the SQLite file, the log of node runs, the call ("run", "resume" or
# "resume killed at the pause": killed right after the pause's checkpoint is saved).
CALL = r"""
import os, signal, sys
import tovaline as tv
from tovaline_engine import _tovaline as native

path, log, call = sys.argv[1:]

def ran(name):
    with open(log, "a") as out:
        out.write(name + "\n")

class Node:
    def __init__(self, name):
        self.name = name
    def run(self, input):
        ran(self.name)
        if self.name == "p" and input.ctx.resume_value is None:
            raise tv.NodeInterrupt("go on?")
        if self.name == "f" and not os.path.exists(log + ".f-failed"):
            open(log + ".f-failed", "w").close()
            raise RuntimeError("f fails once")
        return [tv.ChannelWrite("done", self.name)]
    def get_name(self):
        return self.name

class KilledAtThePause(native.CheckpointStore):
    # The SQLite store, with the process killed as soon as a pause's checkpoint is saved.
    def __init__(self, inner):
        super().__init__()
        self.inner = inner
    def save(self, checkpoint):
        self.inner.save(checkpoint)
        if checkpoint.current_node == "p":
            os.kill(os.getpid(), signal.SIGKILL)
    def load_latest(self, thread_id):
        return self.inner.load_latest(thread_id)
    def load_by_id(self, checkpoint_id):
        return self.inner.load_by_id(checkpoint_id)
    def list(self, thread_id, limit=-1):
        return self.inner.list(thread_id, limit)
    def delete_thread(self, thread_id):
        self.inner.delete_thread(thread_id)
    def put_writes(self, thread_id, parent_checkpoint_id, write):
        self.inner.put_writes(thread_id, parent_checkpoint_id, write)
    def get_writes(self, thread_id, parent_checkpoint_id):
        return self.inner.get_writes(thread_id, parent_checkpoint_id)

tv.NodeFactory.register_type("logged", lambda name, config, ctx: Node(name))
store = tv.SqliteCheckpointStore(path)
if call == "resume killed at the pause":
    store = KilledAtThePause(store)
engine = tv.GraphEngine.compile({
    "channels": {"done": {"reducer": "append", "default": []}},
    "nodes": {name: {"type": "logged"} for name in "abpf"},
    "edges": [{"from": "__start__", "to": name} for name in "abpf"] + [{"from": name, "to": "__end__"} for name in "abpf"],
}, tv.NodeContext(), store)
try:
    if call == "run":
        engine.run(tv.RunConfig(thread_id="t", input={}))
    else:
        result = engine.resume("t", "go" if call == "resume" else None)
        print(sorted(result.output["done"]), result.interrupted)
except RuntimeError as error:
    print(error)
"""


def call(path, log, which):
    return subprocess.run([sys.executable, "-c", CALL, path, log, which], capture_output=True, text=True, timeout=60)


@pytest.mark.timeout(120)
def test_a_kill_right_after_a_pause_is_saved_runs_no_durable_result_again(tmp_path):
    path, log = str(tmp_path / "threads.db"), str(tmp_path / "runs.log")
    # a and b finish, p pauses, f fails: a and b are kept against the step's checkpoint.
    first = call(path, log, "run")
    assert first.stdout.splitlines() == ["f fails once"], first.stderr
    # a and b are taken from what was kept, f succeeds, p pauses again: killed once that pause is saved.
    killed = call(path, log, "resume killed at the pause")
    assert killed.returncode == -9, killed.stderr
    done = call(path, log, "resume")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["['a', 'b', 'f', 'p'] False"]
    with open(log) as runs:
        ran = runs.read().split()
    assert {name: ran.count(name) for name in "abfp"} == {"a": 1, "b": 1, "f": 2, "p": 3}, ran
