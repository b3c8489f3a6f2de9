"""Graphs for the checkpoint store tests, and a command line that a second
process runs against the same store:

    python graph_fixtures.py continue   <kind> <location> <thread_id>
    python graph_fixtures.py run-many   <kind> <location> <thread_prefix> <count>
    python graph_fixtures.py block-in-b <kind> <location> <thread_id>

<kind> is "sqlite" (location: a file path) or "postgres" (location: a URI).
`continue` and `run-many` print one JSON line with what they saw; `block-in-b`
prints one line when node b has started, then waits to be killed.
"""

import json
import signal
import sys
import time

import tovaline as tv
from tovaline_engine import NodeInterrupt

NODE_TYPE = "durable_test_step"


class Step(tv.GraphNode):
    """Appends its name to `trail`; `block` makes it wait (to be killed), `interrupt` pauses the run."""

    def run(self, input):
        if self.config.get("block"):
            print(json.dumps({"blocking_in": self.name}), flush=True)
            time.sleep(600)
        if self.config.get("interrupt"):
            raise NodeInterrupt("needs a human", {"asked_by": self.name})
        return [tv.ChannelWrite("trail", [self.name])]


def register():
    tv.NodeFactory.instance().register_type(NODE_TYPE, lambda name, config, ctx: Step(name, config, ctx))


EDGES = [
    {"from": "__start__", "to": "a"},
    {"from": "a", "to": "b"},
    {"from": "b", "to": "c"},
    {"from": "c", "to": "__end__"},
]


def chain(interrupt_before=(), block_in=()):
    """a -> b -> c, each appending its name to `trail`."""
    return {
        "name": "durable_chain",
        "channels": {"trail": {"reducer": "append", "default": []}},
        "nodes": {name: {"type": NODE_TYPE, "config": {"block": name in block_in}} for name in ("a", "b", "c")},
        "edges": EDGES,
        "interrupt_before": list(interrupt_before),
    }


def fan_out_with_interrupt():
    """x and y run in one step; y pauses the run, so x's finished writes wait as pending writes."""
    return {
        "name": "durable_fan_out",
        "channels": {"trail": {"reducer": "append", "default": []}},
        "nodes": {"x": {"type": NODE_TYPE}, "y": {"type": NODE_TYPE, "config": {"interrupt": True}}},
        "edges": [
            {"from": "__start__", "to": "x"},
            {"from": "__start__", "to": "y"},
            {"from": ["x", "y"], "to": "__end__"},
        ],
    }


def open_store(kind, location):
    if kind == "sqlite":
        return tv.SqliteCheckpointStore(location)
    if kind == "postgres":
        return tv.PostgresCheckpointStore(location, 2)
    raise ValueError(kind)


def kill(child):
    """Kills a child process (a subprocess.Popen with pipes) with SIGKILL and reaps it."""
    child.send_signal(signal.SIGKILL)
    child.wait(timeout=30)
    child.stdout.close()
    child.stderr.close()


# docs/stores.md: how long a claim whose owner cannot be heard holds its
# thread, by store kind, and how often a running turn's claim is renewed.
CLAIM_LEASE_S = {"sqlite": 45, "postgres": 15}
CLAIM_RENEWAL_S = 5


def once_the_claim_lapses(kind, call):
    """call(), once the claim an owner that cannot be heard (frozen, cut off)
    left on its thread has lapsed: until then it is refused with
    ThreadBusyError, for no longer than the store's lease (plus a margin for
    a loaded machine)."""
    give_up = time.monotonic() + CLAIM_LEASE_S[kind] + 10
    while True:
        try:
            return call()
        except tv.ThreadBusyError:
            if time.monotonic() > give_up:
                raise
            time.sleep(0.2)


def continue_thread(store, thread_id):
    """Runs the chain again on the thread's stored state (a follow-up turn)."""
    engine = tv.GraphEngine.compile(chain(), tv.NodeContext(), store)
    return engine.run(tv.RunConfig(thread_id=thread_id, input={}, resume_if_exists=True))


def main(command, kind, location, *args):
    register()
    store = open_store(kind, location)
    if command == "continue":
        result = continue_thread(store, args[0])
        print(json.dumps({"trail": result.output["trail"], "interrupted": result.interrupted}))
    elif command == "run-many":
        engine = tv.GraphEngine.compile(chain(), tv.NodeContext(), store)
        prefix, count = args[0], int(args[1])
        for index in range(count):
            engine.run(tv.RunConfig(thread_id=f"{prefix}-{index}", input={}))
        print(json.dumps({"ran": count}))
    elif command == "block-in-b":
        engine = tv.GraphEngine.compile(chain(block_in=["b"]), tv.NodeContext(), store)
        engine.run(tv.RunConfig(thread_id=args[0], input={}))
    else:
        raise SystemExit(f"unknown command {command}")


if __name__ == "__main__":
    main(*sys.argv[1:])
