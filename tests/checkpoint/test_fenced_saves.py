"""Every save of a claimed run commits only while its transaction sees the
run's own claim (docs/stores.md, "The rule: safety first"): a nested run's
saves under its parent's claim, and a final save on every attempt, a retry
after a broken connection included. A run that lost its thread fails with
ThreadClaimLostError and the next owner's acknowledged turn stands."""

import sqlite3
import threading
import itertools

import pytest

import tovaline as tv

import graph_fixtures
from pg_proxy import Proxy
from pg_helpers import psql
from test_one_turn_at_a_time import HeldTurns, contents

_types = itertools.count()


def hand_claim_to_another_owner(kind, location, thread_id):
    """What another machine's takeover after a lapse leaves in the database."""
    sql = f"UPDATE tovaline_thread_claims SET owner = 'another machine' WHERE thread_id = '{thread_id}'"
    if kind == "postgres":
        psql(location, sql)
        return
    with sqlite3.connect(location) as connection:
        connection.execute(sql)


def nested_chat(on_inner):
    """A graph whose one node is a subgraph; its inner node calls on_inner(text) and answers."""
    type_name = f"fenced_inner_{next(_types)}"

    class Inner(tv.GraphNode):
        def run(self, input):
            text = input.state.get("messages")[-1]["content"]
            on_inner(text)
            return [tv.ChannelWrite("messages", [{"role": "assistant", "content": "answer to " + text}])]

    tv.NodeFactory.register_type(type_name, lambda name, config, ctx: Inner(name, config, ctx))
    channels = {"messages": {"reducer": "append", "default": []}}
    inner = {"channels": channels, "nodes": {"inner": {"type": type_name}},
             "edges": [{"from": "__start__", "to": "inner"}, {"from": "inner", "to": "__end__"}]}
    return {"channels": channels, "nodes": {"sub": {"type": "subgraph", "config": {"graph": inner}}},
            "edges": [{"from": "__start__", "to": "sub"}, {"from": "sub", "to": "__end__"}]}


@pytest.mark.timeout(120)
def test_a_subgraphs_saves_are_fenced_by_its_parents_claim(durable):
    kind, location = durable
    store = graph_fixtures.open_store(kind, location)

    def on_inner(text):
        if text == "taken over":
            hand_claim_to_another_owner(kind, location, "t")

    engine = tv.GraphEngine.compile(nested_chat(on_inner), tv.NodeContext(), store)

    def turn(text):
        return engine.run(tv.RunConfig(thread_id="t", input={"messages": [{"role": "user", "content": text}]},
                                       resume_if_exists=True))

    # Turns whose nested run saves under the parent's claim, one after the other.
    assert contents(turn("hello").output["messages"]) == ["hello", "answer to hello"]
    assert contents(turn("again").output["messages"]) == ["hello", "answer to hello", "again", "answer to again"]

    with pytest.raises(tv.ThreadClaimLostError, match="thread 't' is no longer held by this run") as lost:
        turn("taken over")
    assert lost.value.thread_id == "t"
    assert isinstance(lost.value, RuntimeError)
    # Nothing saved after the takeover, in the nested thread or its parent's.
    for thread_id in ("t", "t/sub"):
        saved = [contents(c.channel_values.get("messages", [])) for c in store.list(thread_id, 100)]
        assert not [messages for messages in saved if "answer to taken over" in messages]


class StaleOwner:
    """A turn of thread 't' on a store reached through `proxy`, whose one node
    waits until answered; with `freeze_on_answer` the node freezes the proxy
    just before it returns, so the final save is sent into the freeze."""

    def __init__(self, proxy, freeze_on_answer):
        self.proxy = proxy
        self.store = tv.PostgresCheckpointStore(proxy.uri, 2)
        self.running, self.answer = threading.Event(), threading.Event()
        self.ended = {}
        stale = self

        class Model(tv.GraphNode):
            def run(self, input):
                stale.running.set()
                stale.answer.wait(120)
                if freeze_on_answer:
                    stale.proxy.cut()
                return [tv.ChannelWrite("messages", [{"role": "assistant", "content": "answer to first"}])]

        type_name = f"stale_model_{next(_types)}"
        tv.NodeFactory.register_type(type_name, lambda name, config, ctx: Model(name, config, ctx))
        definition = {
            "channels": {"messages": {"reducer": "append", "default": []}},
            "nodes": {"model": {"type": type_name}},
            "edges": [{"from": "__start__", "to": "model"}, {"from": "model", "to": "__end__"}],
        }
        self.engine = tv.GraphEngine.compile(definition, tv.NodeContext(), self.store)
        self.runner = threading.Thread(target=self._turn)
        self.runner.start()
        assert self.running.wait(60), self.ended

    def _turn(self):
        try:
            self.ended["result"] = self.engine.run(tv.RunConfig(
                thread_id="t", input={"messages": [{"role": "user", "content": "first"}]}))
        except Exception as error:  # noqa: BLE001 (the test reads it)
            self.ended["error"] = error

    def finish(self):
        self.answer.set()
        self.runner.join(120)
        assert not self.runner.is_alive()
        return self.ended


def next_owners_turn(pg_database):
    """Another machine's turn of 't', once the stale owner's claim may be taken."""
    held = HeldTurns(tv.PostgresCheckpointStore(pg_database.uri, 2))
    turn = graph_fixtures.once_the_claim_lapses("postgres", lambda: held.turn("t", "next"))
    assert contents(turn.output["messages"]) == ["first", "next", "answer to next"]
    return held.store


def sessions_end_while_it_runs(stale, pg_database):
    stale.proxy.cut()  # its store cannot reconnect and renew meanwhile
    pg_database.terminate_sessions()
    store = next_owners_turn(pg_database)  # taken on proof: no session holds the stale store's key
    stale.proxy.thaw()
    return store, stale.finish()


def cut_off_past_the_lease_while_it_runs(stale, pg_database):
    stale.proxy.cut()
    store = next_owners_turn(pg_database)  # taken once the unrenewed lease ended
    stale.proxy.thaw()
    return store, stale.finish()


def frozen_inside_its_final_save(stale, pg_database):
    stale.answer.set()  # its node cuts the network as it returns: the final save goes into the silence
    store = next_owners_turn(pg_database)  # taken once the unrenewed lease ended
    stale.proxy.thaw()  # its connection is found dropped, and the final save is tried again
    return store, stale.finish()


@pytest.mark.timeout(240)
@pytest.mark.parametrize("fault, freeze_on_answer", [
    (sessions_end_while_it_runs, False),
    (cut_off_past_the_lease_while_it_runs, False),
    (frozen_inside_its_final_save, True),
], ids=lambda value: getattr(value, "__name__", None))
def test_a_stale_owners_retried_final_save_leaves_the_next_turn_alone(pg_database, fault, freeze_on_answer):
    tv.PostgresCheckpointStore(pg_database.uri, 1)  # the schema, before the proxy's faults
    proxy = Proxy(pg_database.uri)
    try:
        stale = StaleOwner(proxy, freeze_on_answer)
        store, ended = fault(stale, pg_database)
    finally:
        proxy.close()
    # Its final save's first attempt broke with the connection; the retry found the thread another's.
    assert "result" not in ended, "a run that lost its thread reported success"
    assert isinstance(ended["error"], tv.ThreadClaimLostError), ended["error"]
    assert "thread 't' is no longer held by this run" in str(ended["error"])
    latest = store.load_latest("t")
    assert contents(latest.channel_values["messages"]) == ["first", "next", "answer to next"]
