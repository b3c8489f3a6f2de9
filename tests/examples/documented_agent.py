"""A small agent written the way docs/ writes one: a Provider subclass, a
Python tool in `_pytools`, a ChatMessage with tool calls, an awaited run.

test_type_check.py reads it against the stubs. One line misspells an attribute
of the awaited run's result on purpose: the type checker must report that line
and no other, and running the program stops there with AttributeError.
"""

import asyncio
import json

import tovaline as tv

AGENT = {
    "channels": {"messages": {"reducer": "append", "default": []}},
    "nodes": {"model": {"type": "llm_call"}, "tools": {"type": "tool_dispatch"}},
    "edges": [
        {"from": "__start__", "to": "model"},
        {"from": "model", "condition": "has_tool_calls", "routes": {"tools": "tools", "end": "__end__"}},
        {"from": "tools", "to": "model"},
    ],
}


class Clock:
    """A Python tool: any object with get_name, get_definition and execute."""

    def get_name(self):
        return "clock"

    def get_definition(self):
        return tv.ChatTool("clock", "The time now.", {"type": "object", "properties": {}})

    def execute(self, args):
        return json.dumps({"time": "12:00"})


class AskTheClock(tv.Provider):
    """Asks for the clock, then says what it read."""

    def get_name(self):
        return "ask-the-clock"

    def complete(self, params):
        last = params.messages[-1]
        reply = tv.ChatCompletion()
        if last.role == "tool":
            reply.message = tv.ChatMessage("assistant", f"It is {json.loads(last.content)['time']}.")
            reply.stop_reason = "stop"
        else:
            reply.message = tv.ChatMessage("assistant", "Let me look.", [tv.ToolCall("call_1", "clock", "{}")])
            reply.stop_reason = "tool_calls"
        reply.usage.total_tokens = len(params.messages)
        return reply


async def main():
    context = tv.NodeContext(provider=AskTheClock())
    context._pytools = [Clock()]
    engine = tv.GraphEngine.compile(AGENT, context)
    question = {"messages": [{"role": "user", "content": "What time is it?"}]}
    result = await engine.run_async(tv.RunConfig(thread_id="t1", input=question))
    print(result.output["messages"][-1]["content"], result.usage.total_tokens)
    print(result.outptu)  # misspelt on purpose


if __name__ == "__main__":
    asyncio.run(main())
