"""Connections kept alive between calls: what a server writes on a connection
while it sits idle (a reply nobody asked for, or its own close) is never taken
for the next call's reply, whichever way the call is made, and a burst's
connections do not stay open."""

import asyncio
import itertools
import os
import pathlib
import subprocess
import sys
import time

import pytest
from http_server import Reply, whole_response

import tovaline as tv

HI = tv.CompletionParams(messages=[tv.ChatMessage("user", "hi")])
KEY = "sk-tenant-one-0123456789"
OTHER_KEY = "sk-tenant-two-9876543210"
threads = itertools.count()


def provider(server, key=KEY):
    return tv.SchemaProvider("openai", api_key=key, base_url_override=server.url, allow_insecure_loopback=True,
                             default_model="m")


def reply(text, **habit):
    return Reply(body=whole_response(200, text).split(b"\r\n\r\n", 1)[1], **habit)


def agent(p):
    return tv.GraphEngine.compile(
        {
            "channels": {"messages": {"reducer": "append", "default": []}},
            "nodes": {"agent": {"type": "llm_call"}},
            "edges": [{"from": "__start__", "to": "agent"}, {"from": "agent", "to": "__end__"}],
        },
        tv.NodeContext(provider=p, model="m"),
    )


def run_config():
    return tv.RunConfig(thread_id=f"kept-{next(threads)}", input={"messages": [{"role": "user", "content": "hi"}]})


def blocking(p, internals):
    return lambda: p.complete(HI).message.content


def awaited(p, internals):
    return lambda: internals.await_completion(p, HI, False)[0]


def engine_run(p, internals):
    engine = agent(p)
    return lambda: engine.run(run_config()).output["messages"][-1]["content"]


def run_async(p, internals):
    engine = agent(p)

    async def ask():
        return (await engine.run_async(run_config())).output["messages"][-1]["content"]

    return lambda: asyncio.run(ask())


WAYS = pytest.mark.parametrize("way", [blocking, awaited, engine_run, run_async],
                               ids=["blocking", "awaited", "engine.run", "run_async"])

# What the server writes on the idle connection 50 ms after answering.
HABITS = pytest.mark.parametrize(
    "habit",
    [{"then": whole_response(200, "stale")},
     {"then": whole_response(408, None, close=True), "close_after_then": True}],
    ids=["unasked reply", "408 and close"],
)


@WAYS
@HABITS
def test_bytes_on_an_idle_connection_are_never_the_next_reply(model_server, internals, way, habit):
    model_server.script(reply("A", **habit), reply("B"), reply("C"))
    ask = way(provider(model_server), internals)
    assert ask() == "A"
    time.sleep(0.25)  # the server has written on the idle connection by now
    assert [ask(), ask()] == ["B", "C"]
    assert len(model_server.requests) == 3


@pytest.mark.parametrize("way", [awaited, run_async], ids=["awaited", "run_async"])
def test_a_tenant_never_gets_the_reply_another_tenants_connection_had_waiting(model_server, internals, way):
    # Awaited calls of every provider share the process's connections.
    model_server.script(reply("for tenant one", then=whole_response(200, "also for tenant one")),
                        reply("for tenant two"))
    assert way(provider(model_server), internals)() == "for tenant one"
    time.sleep(0.25)
    assert way(provider(model_server, OTHER_KEY), internals)() == "for tenant two"
    assert [r.headers["authorization"] for r in model_server.requests] == ["Bearer " + KEY, "Bearer " + OTHER_KEY]
