"""Context variables in runs: each awaitable run's Python code runs in a context
of its own, copied from the awaiting task's; synchronous runs' tasks on helper
threads see a copy of the caller's."""

import asyncio
import concurrent.futures
import contextvars
import os
import sys
import threading
import time

import pytest

import tovaline as tv
from engine_helpers import compile_graph, node_type

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "agents"))
from agent_helpers import agent, ask  # noqa: E402

request_id = contextvars.ContextVar("request_id", default="unset")

RUNS = 200


def index_of(input):
    return input.ctx.thread_id.removeprefix("t")


def gate(name, input):
    """Sees the context, then sets the run's own value; pauses first when the run asks to."""
    if input.state.get("pause") and input.ctx.resume_value is None:
        raise tv.NodeInterrupt("go?", None)
    seen = request_id.get()
    request_id.set(f"node-{index_of(input)}")
    return [tv.ChannelWrite("seen", seen)]


def later(name, input):
    return [tv.ChannelWrite("seen", request_id.get())]


def model_between(base_url):
    """gate -> a model call -> later: every run waits in its model call with
    the others, so their nodes run interleaved on shared threads."""
    provider = tv.OpenAIProvider(api_key="sk-test", base_url=base_url, allow_insecure_loopback=True)
    return tv.GraphEngine.compile(
        {
            "channels": {
                "messages": {"reducer": "append", "default": []},
                "seen": {"reducer": "append", "default": []},
                "pause": {"reducer": "overwrite", "default": False},
            },
            "nodes": {"gate": {"type": node_type(gate)}, "agent": {"type": "llm_call"}, "later": {"type": node_type(later)}},
            "edges": [
                {"from": "__start__", "to": "gate"},
                {"from": "gate", "to": "agent"},
                {"from": "agent", "to": "later"},
                {"from": "later", "to": "__end__"},
            ],
        },
        tv.NodeContext(provider=provider, model="m"),
        tv.InMemoryCheckpointStore(),
    )


def config_for(index, pause=False):
    return tv.RunConfig(thread_id=f"t{index}",
                        input={"messages": [{"role": "user", "content": "ping"}], "pause": pause})


@pytest.mark.parametrize("method", ["run_async", "run_stream_async", "resume_async"])
@pytest.mark.asyncio
async def test_interleaved_runs_each_see_their_awaiting_tasks_context_then_their_own(waiting_model_server, method):
    # The server answers only once every run waits for it: each gate has run
    # (and set its run's value) before any later node does.
    engine = model_between(waiting_model_server(answer_when_open=RUNS).base_url)
    if method == "resume_async":
        for index in range(RUNS):
            assert engine.run(config_for(index, pause=True)).interrupted
    callback_saw = {}

    async def awaiting_task(index):
        request_id.set(f"task-{index}")
        if method == "run_async":
            result = await engine.run_async(config_for(index))
        elif method == "run_stream_async":
            seen = callback_saw.setdefault(index, set())

            def on_event(event):
                seen.add(request_id.get())
                request_id.set(f"callback-{index}")  # stays with this call

            result = await engine.run_stream_async(config_for(index), on_event)
        else:
            result = await engine.resume_async(f"t{index}", "go")
        # The run worked in a copy: the task's own context is as it was.
        assert request_id.get() == f"task-{index}"
        return result

    results = await asyncio.gather(*(awaiting_task(index) for index in range(RUNS)))
    assert [result.output["seen"] for result in results] == [[f"task-{i}", f"node-{i}"] for i in range(RUNS)]
    assert request_id.get() == "unset"
    for index, seen in callback_saw.items():
        assert seen and seen <= {f"task-{index}", f"node-{index}"}


def fan_out(seen_by_task, pause=0.02):
    """first -> four parallel nodes -> end. The parallel nodes sleep, so helper
    threads take some of them; each records the value it sees, by thread."""

    def first(name, input):
        request_id.set(f"node-{index_of(input)}")
        return []

    def parallel(name, input):
        time.sleep(pause)
        seen_by_task.append((input.ctx.thread_id, request_id.get(), threading.get_ident()))
        request_id.set(f"{name}-of-{index_of(input)}")
        return []

    branches = ["p1", "p2", "p3", "p4"]
    engine = compile_graph(
        {
            "channels": {"x": {"reducer": "overwrite", "default": 0}},
            "nodes": {"first": {"type": node_type(first)}, **{b: {"type": node_type(parallel)} for b in branches}},
            "edges": [{"from": "__start__", "to": "first"}]
            + [{"from": "first", "to": b} for b in branches]
            + [{"from": b, "to": "__end__"} for b in branches],
        }
    )
    engine.set_worker_count(4)
    return engine


@pytest.mark.asyncio
async def test_tasks_of_one_step_on_several_workers_each_see_their_runs_value():
    seen = []
    engine = fan_out(seen)

    async def awaiting_task(index):
        request_id.set(f"task-{index}")
        await engine.run_async(tv.RunConfig(thread_id=f"t{index}"))

    await asyncio.gather(*(awaiting_task(index) for index in range(20)))
    assert len(seen) == 20 * 4
    # A task that took its turn on a thread after another of the step may see
    # what that one set: always a value of its own run.
    for thread, value, _ in seen:
        assert value == f"node-{thread[1:]}" or value.endswith(f"-of-{thread[1:]}")
    assert len({ident for _, _, ident in seen}) > 1  # helpers took part


def test_a_synchronous_runs_tasks_on_helper_threads_see_a_copy_of_the_callers_context():
    seen = []
    engine = fan_out(seen)
    callers = set()

    def caller(index):
        callers.add(threading.get_ident())
        request_id.set(f"task-{index}")
        engine.run(tv.RunConfig(thread_id=f"t{index}"))
        # Nodes on the caller's thread run in the caller's own context, as before.
        assert request_id.get() != f"task-{index}"

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        list(pool.map(caller, range(8)))
    on_helpers = [(thread, value) for thread, value, ident in seen if ident not in callers]
    assert on_helpers, "no task ran on a helper thread"
    # A helper's task sees the caller's value as it was when the run started,
    # never another run's leftovers.
    assert all(value == f"task-{thread[1:]}" for thread, value in on_helpers)


class ContextProvider(tv.Provider):
    """Asks for the lookup tool once, then answers; records the value it sees
    at each call and sets its own."""

    def __init__(self):
        super().__init__()
        self.seen = []

    def get_name(self):
        return "context"

    def complete(self, params):
        time.sleep(0.002)  # runs overlap on the pool's threads
        thread = next(message.content for message in params.messages if message.role == "user")
        self.seen.append((thread, request_id.get()))
        request_id.set(f"provider-{thread}")
        reply = tv.ChatCompletion()
        reply.message.role = "assistant"
        if params.messages[-1].role == "tool":
            reply.message.content = "done"
        else:
            call = tv.ToolCall()
            call.id, call.name, call.arguments = "c1", "lookup", '{"thread": "%s"}' % thread
            reply.message.tool_calls.append(call)
        return reply


class ContextTool:
    def __init__(self):
        self.seen = []

    def get_definition(self):
        return tv.ChatTool("lookup", "looks things up", {"type": "object"})

    def get_name(self):
        return "lookup"

    def execute(self, args):
        self.seen.append((args["thread"], request_id.get()))
        request_id.set(f"tool-{args['thread']}")
        return "found"


class ContextAsyncTool(ContextTool, tv.AsyncTool):
    pass


@pytest.mark.parametrize("tool_class", [ContextTool, ContextAsyncTool], ids=["plain tool", "AsyncTool"])
@pytest.mark.asyncio
async def test_providers_and_tools_run_in_their_runs_context_and_hand_values_on(tool_class):
    provider, tool = ContextProvider(), tool_class()
    engine = agent(provider, [tool])

    async def awaiting_task(index):
        request_id.set(f"task-{index}")
        await engine.run_async(ask(str(index), thread=f"t{index}"))

    await asyncio.gather(*(awaiting_task(index) for index in range(50)))
    # The first model call sees the awaiting task's value, the tool what the
    # provider set, the second model call what the tool set: always of its own run.
    assert sorted(tool.seen) == sorted((str(i), f"provider-{i}") for i in range(50))
    assert sorted(provider.seen) == sorted([(str(i), f"task-{i}") for i in range(50)] +
                                           [(str(i), f"tool-{i}") for i in range(50)])
