"""Many stdio calls in flight at once: each waits for its reply without a thread,
replies that come in any order reach their callers, and one call's end (its
cancellation, the server's death) is every waiting call's business only as far
as it must be."""

import asyncio
import json
import os
import sys
import threading

import pytest

import tovaline as tv

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "agents"))
from agent_helpers import AGENT, ask  # noqa: E402

mcp = tv.mcp
SERVER = os.path.join(os.path.dirname(__file__), "gathering_server.py")


def gathering_client(wanted):
    client = mcp.MCPClient([sys.executable, SERVER, str(wanted)])
    client.initialize()
    return client


def threads_now():
    return len(os.listdir("/proc/self/task"))


class ToolCallingProvider(tv.Provider):
    """Asks for `calls_per_turn` calls of the tool named in the user's message,
    each tagged with the message and its number, then answers with what they returned."""

    def __init__(self, calls_per_turn=1):
        super().__init__()
        self.calls_per_turn = calls_per_turn

    def get_name(self):
        return "tool-calling"

    def complete(self, params):
        completion = tv.ChatCompletion()
        completion.message.role = "assistant"
        if params.messages[-1].role == "tool":
            completion.message.content = "done"
            return completion
        tool, tag = params.messages[-1].content.split(" ", 1)
        for number in range(self.calls_per_turn):
            call = tv.ToolCall()
            call.id, call.name, call.arguments = f"c{number}", tool, json.dumps({"tag": f"{tag}/{number}"})
            completion.message.tool_calls.append(call)
        return completion


def reentrant_agent(client, calls_per_turn=1):
    ctx = tv.NodeContext(provider=ToolCallingProvider(calls_per_turn), tools=client.get_tools(), model="m")
    engine = tv.GraphEngine.compile(AGENT, ctx, None)
    registry = tv.ToolExecutionPolicyRegistry()
    policy = tv.ToolExecutionPolicy()
    policy.concurrency = tv.ToolConcurrency.Reentrant
    for name in ("gather", "hang"):
        registry.upsert(name, policy)
    engine.set_tool_execution_controller(tv.ToolExecutionController(registry))
    return engine


def tool_replies(result):
    return [m["content"] for m in result.output["messages"] if m["role"] == "tool"]


CALLS = 300


def gather_all(client, engine, runs):
    """Starts `runs` awaitable runs; once the server has CALLS calls open, counts
    the process's threads and releases the calls. Returns the threads before the
    runs, the threads while the calls waited, and the runs' results."""

    async def main():
        before = threads_now()
        pending = asyncio.gather(*(engine.run_async(ask(f"gather run{run}", thread=f"t{run}")) for run in range(runs)))
        assert int((await asyncio.to_thread(client.call_tool, "opened"))["content"][0]["text"]) == CALLS
        waiting = threads_now()
        await asyncio.to_thread(client.call_tool, "release")
        return before, waiting, await pending

    return asyncio.run(main())


# The server answers only once all calls are open, in the reverse of their order.
@pytest.mark.timeout(120)
def test_calls_in_flight_together_hold_no_thread_each():
    client = gathering_client(CALLS)
    before, waiting, (result,) = gather_all(client, reentrant_agent(client, CALLS), 1)
    assert waiting - before < 50, f"{waiting} threads with {CALLS} calls waiting ({before} before)"
    assert tool_replies(result) == [f"run0/{number}" for number in range(CALLS)]


# Each run's Python model turn may hold a thread of its own for a moment: only
# the replies are checked here.
@pytest.mark.timeout(120)
def test_replies_out_of_order_reach_their_runs():
    client = gathering_client(CALLS)
    _, _, results = gather_all(client, reentrant_agent(client), CALLS)
    for run, result in enumerate(results):
        assert tool_replies(result) == [f"run{run}/0"]


@pytest.mark.timeout(120)
def test_a_cancelled_call_among_many_ends_alone():
    others = 50
    client = gathering_client(others)
    engine = reentrant_agent(client)

    async def main():
        gathered = [asyncio.ensure_future(engine.run_async(ask(f"gather run{run}", thread=f"t{run}")))
                    for run in range(others)]
        hanging = ask("hang run", thread="hang")
        hanging.cancel_token = tv.CancelToken()
        hung = asyncio.ensure_future(engine.run_async(hanging))
        await asyncio.to_thread(client.call_tool, "opened")
        await asyncio.sleep(0.2)  # the hanging call's request is out too
        hanging.cancel_token.cancel()
        with pytest.raises(RuntimeError, match="cancelled"):
            await asyncio.wait_for(hung, 10)
        assert not any(run.done() for run in gathered)
        await asyncio.to_thread(client.call_tool, "release")
        return await asyncio.gather(*gathered)

    for run, result in enumerate(asyncio.run(main())):
        assert tool_replies(result) == [f"run{run}/0"]
    # The session goes on.
    assert client.call_tool("opened")["content"][0]["text"] == "0"


@pytest.mark.timeout(120)
def test_server_death_fails_every_waiting_call():
    client = gathering_client(1000)
    engine = reentrant_agent(client)
    waiting = 40

    async def main():
        runs = [asyncio.ensure_future(engine.run_async(ask(f"gather run{run}", thread=f"t{run}")))
                for run in range(waiting)]
        threads = [threading.Thread(target=sync_call, args=(client, errors)) for _ in range(4)]
        for thread in threads:
            thread.start()
        await asyncio.sleep(0.5)
        with pytest.raises(mcp.MCPError, match="has exited"):
            await asyncio.to_thread(client.call_tool, "die")
        outcomes = await asyncio.wait_for(asyncio.gather(*runs, return_exceptions=True), 30)
        for thread in threads:
            thread.join(timeout=30)
        return outcomes

    errors = []
    outcomes = asyncio.run(main())
    assert all(isinstance(outcome, mcp.MCPError) and "has exited (exit status 3)" in str(outcome)
               for outcome in outcomes), outcomes
    assert len(errors) == 4 and all("has exited (exit status 3)" in error for error in errors), errors


def sync_call(client, errors):
    try:
        client.call_tool("gather", {"tag": "sync"})
    except mcp.MCPError as error:
        errors.append(str(error))
