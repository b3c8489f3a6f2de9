"""What only the PostgreSQL store does for its claims and its connections
(docs/stores.md, "How a claim works" and "PostgreSQL"): a dead owner is seen at
once through its store's session lock, and a run whose connection goes silent fails with its own stop
instead of waiting for the network."""

import threading

import pytest

import tovaline as tv

from pg_proxy import Proxy
from test_one_turn_at_a_time import HeldTurns, contents, worker_in_its_turn


@pytest.mark.timeout(120)
def test_a_killed_owners_thread_is_taken_at_once(pg_database):
    worker_in_its_turn("postgres", pg_database.uri, "crash", "dies here").kill()
    held = HeldTurns(tv.PostgresCheckpointStore(pg_database.uri, 2))
    # No lease to wait for: the dead process's sessions, and its store's lock, are gone.
    after = held.turn("crash", "next")
    assert contents(after.output["messages"]) == ["dies here", "next", "answer to next"]


# connect_timeout=0 lets libpq wait for good: only the run's stop and the
# store's own bounds end a connection attempt into the silence.
@pytest.mark.parametrize("settings", [{}, {"connect_timeout": 0}], ids=["default", "no_connect_timeout"])
@pytest.mark.timeout(180)
def test_a_run_whose_connection_goes_silent_fails_with_its_deadline(pg_database, settings):
    proxy = Proxy(pg_database.uri, **settings)
    try:
        steps = []

        class Step(tv.GraphNode):
            def run(self, input):
                steps.append(self.name)
                if self.name == "b":
                    proxy.cut()  # the save of this step finds the network gone
                return [tv.ChannelWrite("trail", [self.name])]

        tv.NodeFactory.register_type("silent_cut_step", lambda name, config, ctx: Step(name, config, ctx))
        chain = {
            "name": "silent_cut",
            "channels": {"trail": {"reducer": "append", "default": []}},
            "nodes": {name: {"type": "silent_cut_step"} for name in ("a", "b", "c")},
            "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "b"}, {"from": "b", "to": "c"},
                      {"from": "c", "to": "__end__"}],
        }
        engine = tv.GraphEngine.compile(chain, tv.NodeContext(), tv.PostgresCheckpointStore(proxy.uri, 2))
        metadata = tv.RunMetadata()
        metadata.set_timeout_ms(3000)
        outcome = {}

        def run():
            try:
                outcome["result"] = engine.run(tv.RunConfig(thread_id="t", input={}), metadata)
            except Exception as error:  # noqa: BLE001 (the test reads it)
                outcome["error"] = error

        runner = threading.Thread(target=run)
        runner.start()
        # Bounded by the deadline, the server's 1 s to answer the cancel, and
        # the last saves' bound (30 s after the stop, plus 1 s); the silence lasts.
        runner.join(120)
        assert not runner.is_alive(), "the run waited on a silent connection past its deadline"
        assert "result" not in outcome, "a run whose saves never reached the server reported success"
        assert "run deadline passed" in str(outcome["error"])
        assert steps == ["a", "b"]
    finally:
        proxy.close()
