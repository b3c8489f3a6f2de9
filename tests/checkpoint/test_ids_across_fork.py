"""Ids made on both sides of a fork() differ (docs/stores.md, "Ids across
fork()"): claim owners, checkpoint ids and lineage ids all come from one
generator, which a forked child reseeds before its first id. The fork runs in
a child process of its own, away from the test runner's threads."""

import json
import subprocess
import sys

FORKING = r"""
import json, os
import tovaline as tv

tv.Checkpoint.generate_id()  # the generator exists before the fork, as in a pre-forking server
read, write = os.pipe()
pid = os.fork()
ids = [tv.Checkpoint.generate_id() for _ in range(100)]
if pid == 0:
    os.write(write, json.dumps(ids).encode())
    os._exit(0)
os.close(write)
with os.fdopen(read) as child:
    theirs = json.loads(child.read())
os.waitpid(pid, 0)
print(json.dumps({"parent": ids, "child": theirs}))
"""


def test_a_forked_child_makes_ids_its_parent_does_not():
    done = subprocess.run([sys.executable, "-c", FORKING], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    made = json.loads(done.stdout)
    assert len(made["child"]) == 100

    # An id is its millisecond and random bits: two sides that drew the same
    # bits would make the same ids whenever they make one in the same millisecond.
    def random_bits(ids):
        return {made_id[len("01890a5d-ac96-"):] for made_id in ids}

    assert not random_bits(made["parent"]) & random_bits(made["child"])
