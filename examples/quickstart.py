"""Quickstart: a refund agent that asks a supervisor before it moves money.

Everything runs on this machine, with no network and no API key:

- the model is `ScriptedModel`, a Python provider that plays its side of the
  conversation (swap in `tv.OpenAIProvider(...)` for a real one);
- `refund_order` is a Python tool;
- the tool gate pauses the run before any refund, for a human to approve;
- checkpoints go to a SQLite file, so a second engine, as a second process
  would, picks the paused conversation up from the file and finishes it;
- the customer then writes again: the next turn continues the same thread
  (`resume_if_exists=True`), so the model sees the whole conversation.

A turn that fails half-way (a tool raises, a client cancels) leaves the thread
with tool calls nobody answered: docs/engine.md, "A turn that did not finish",
says how a service settles it before the next turn.
A service whose workers share the store: docs/stores.md, "Serving one thread
from several processes", and docs/services.md for what it answers.

Run it with `make demo`.
"""

import json
import re
import tempfile
from pathlib import Path

import tovaline as tv

THREAD = "ticket-1042"
QUESTION = "My order A-1042 arrived broken. Can I get my money back?"

# The agent: the model answers or asks for tools; the tools run; the model sees their results.
AGENT = {
    "name": "refund_desk",
    "channels": {"messages": {"reducer": "append", "default": []}},
    "nodes": {"model": {"type": "llm_call"}, "tools": {"type": "tool_dispatch"}},
    "edges": [
        {"from": "__start__", "to": "model"},
        {"from": "model", "condition": "has_tool_calls", "routes": {"tools": "tools", "end": "__end__"}},
        {"from": "tools", "to": "model"},
    ],
}


class ScriptedModel(tv.Provider):
    """A stand-in model: asks for a refund when a customer reports an order, reports the refund when the tool has run."""

    def get_name(self):
        return "scripted"

    def complete(self, params):
        last = params.messages[-1]
        reply = tv.ChatCompletion()
        order = re.search(r"[A-Z]-\d+", last.content)
        if last.role == "tool":
            reply.message = tv.ChatMessage("assistant", self.report(last.content))
            reply.stop_reason = "stop"
        elif last.role == "user" and "thank" in last.content.lower():
            reply.message = tv.ChatMessage("assistant", "You're welcome! Refunds reach your card within three days.")
            reply.stop_reason = "stop"
        elif order is None:
            reply.message = tv.ChatMessage("assistant", "Sorry to hear that! What is the order's number?")
            reply.stop_reason = "stop"
        else:
            call = tv.ToolCall("call_1", "refund_order", json.dumps({"order_id": order.group()}))
            reply.message = tv.ChatMessage("assistant", f"Sorry about that! I'll refund order {order.group()}.", [call])
            reply.stop_reason = "tool_calls"
        # Tokens counted as words: enough to show the engine's accounting.
        reply.usage.prompt_tokens = sum(len(m.content.split()) + 3 for m in params.messages)
        reply.usage.completion_tokens = len(reply.message.content.split()) + 8 * len(reply.message.tool_calls)
        reply.usage.total_tokens = reply.usage.prompt_tokens + reply.usage.completion_tokens
        return reply

    @staticmethod
    def report(tool_result):
        if not tool_result.startswith("{"):  # the gate denied the call: the tool message carries the reason
            return f"I could not refund the order: {tool_result}."
        refund = json.loads(tool_result)
        return (
            f"Done: refund {refund['refund_id']} of {refund['amount_eur']:.2f} EUR for order "
            f"{refund['order_id']} is on its way to your card."
        )

    def complete_stream(self, params, on_chunk):
        reply = self.complete(params)
        for word in re.findall(r"\S+\s*", reply.message.content):
            on_chunk(word)
        return reply


class RefundTool:
    """A Python tool: any object with get_name, get_definition and execute."""

    def get_name(self):
        return "refund_order"

    def get_definition(self):
        parameters = {"type": "object", "properties": {"order_id": {"type": "string"}}, "required": ["order_id"]}
        return tv.ChatTool("refund_order", "Refund an order in full to the customer's card.", parameters)

    def execute(self, args):
        return json.dumps({"refund_id": "R-7781", "order_id": args["order_id"], "amount_eur": 42.0})


def approval_gate(call, gate):
    """Consulted before every tool call: refunds wait for a supervisor's answer."""
    if call.name != "refund_order":
        return tv.ToolDecision.allow()
    if gate.resume_value is None:  # nobody has been asked yet
        order = json.loads(call.arguments)["order_id"]
        return tv.ToolDecision.interrupt("refunds need a supervisor", {"question": f"Refund order {order} in full?"})
    if gate.resume_value == "approve":
        return tv.ToolDecision.allow()
    return tv.ToolDecision.deny(f"the supervisor declined: {gate.resume_value}")


def build_engine(db_path):
    """What each process does at start: the same definition, tools, gate and checkpoint file."""
    context = tv.NodeContext(provider=ScriptedModel(), instructions="You are a support agent for an online shop.")
    context._pytools = [RefundTool()]  # Python tools; GraphEngine.compile gives the engine its own handles on them
    engine = tv.GraphEngine.compile(AGENT, context, tv.SqliteCheckpointStore(str(db_path)))
    engine.set_tool_gate(approval_gate)  # on the engine, not the run: it also judges every resume
    return engine


def say(who, text):
    print(f"  {who:<10} {text}")


def print_messages(messages, with_text=True):
    for message in messages:
        if message["role"] == "assistant" and with_text and message["content"]:
            say("model", message["content"])
        elif message["role"] == "tool":
            say("tool", f"{message.get('tool_name', '')} -> {message['content']}")
        for call in message.get("tool_calls", []):
            say("tool call", f"{call['name']} {call['arguments']}")


class Transcript:
    """Prints a run's streamed events as they arrive: node starts, the model's tokens, its tool calls, the pause."""

    def __init__(self):
        self.streaming = False

    def __call__(self, event):
        kind, data = event.type, event.data
        if kind == tv.GraphEvent.Type.NODE_START:
            print(f"  [step {data['step']}: {event.node_name}]")
        elif kind == tv.GraphEvent.Type.LLM_TOKEN:
            if not self.streaming:
                print(f"  {'model':<10} ", end="")
                self.streaming = True
            print(data["token"], end="", flush=True)
        elif kind == tv.GraphEvent.Type.NODE_END and self.streaming:
            print()
            self.streaming = False
        elif kind == tv.GraphEvent.Type.CHANNEL_WRITE:
            for write in data["writes"]:
                if write["channel"] == "messages":
                    value = write["value"]
                    print_messages(value if isinstance(value, list) else [value], with_text=False)
        elif kind == tv.GraphEvent.Type.INTERRUPT:
            say("gate", f"pauses the run: {data['reason']}")


def first_process(db_path):
    print("1. The customer writes in (first process)")
    engine = build_engine(db_path)
    say("user", QUESTION)
    config = tv.RunConfig(
        thread_id=THREAD,
        input={"messages": [{"role": "user", "content": QUESTION}]},
        stream_mode=tv.StreamMode.EVENTS | tv.StreamMode.TOKENS | tv.StreamMode.UPDATES,
    )
    result = engine.run_stream(config, Transcript())
    if not result.interrupted:
        raise SystemExit("the gate should have paused the run before the refund")
    say("waiting", f"for a supervisor: {result.interrupt_value['value']['question']}")
    say("saved", f"checkpoint {result.checkpoint_id[:13]}... in {db_path.name}; this process ends here")
    return result, len(result.output["messages"])


def second_process(db_path, seen):
    print("2. A supervisor approves (second process: a new engine on the same file)")
    engine = build_engine(db_path)
    state = engine.get_state(THREAD)
    say("loaded", f"thread {THREAD}, paused at: {', '.join(state['next'])}")
    say("supervisor", "approve")
    result = engine.resume(THREAD, "approve")  # the paused tools node runs again; its gate reads the answer
    print_messages(result.output["messages"][seen:])
    return result


def next_turn(db_path):
    print("3. The customer writes again (a new turn on the same thread)")
    engine = build_engine(db_path)
    text = "Thanks! When will I see the money?"
    say("user", text)
    # resume_if_exists=True continues the thread: the new message is appended to
    # the saved conversation. Without it the thread would start afresh.
    config = tv.RunConfig(thread_id=THREAD, input={"messages": [{"role": "user", "content": text}]},
                          resume_if_exists=True)
    result = engine.run(config)
    say("model", result.output["messages"][-1]["content"])
    say("history", f"{len(result.output['messages'])} messages in thread {THREAD}")


def main():
    print(f"tovaline {tv.__version__} quickstart: a refund agent with an approval gate\n")
    with tempfile.TemporaryDirectory(prefix="tovaline-quickstart-") as folder:
        db_path = Path(folder) / "checkpoints.db"
        paused, seen = first_process(db_path)
        print()
        finished = second_process(db_path, seen)
        before, after = paused.usage.total_tokens, finished.usage.total_tokens
        say("tokens", f"{before} before the pause + {after} after it = {before + after}")
        print()
        next_turn(db_path)


if __name__ == "__main__":
    main()
