"""Agent loop overhead: model turn plus tool batch per round, gated and under policies."""

import pathlib
import sys
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "agents"))

from agent_helpers import AGENT  # noqa: E402  the same model-and-tools loop the agent tests run

import tovaline as tv  # noqa: E402

ROUNDS = 50  # the conversation grows by every round: keep it short


class Looping(tv.Provider):
    """Asks for `width` tool calls until `rounds` rounds are done, then answers."""

    def __init__(self, rounds, width):
        super().__init__()
        self.rounds, self.width, self.turn = rounds, width, 0

    def get_name(self):
        return "looping"

    def complete(self, params):
        self.turn += 1
        reply = tv.ChatCompletion()
        reply.message.role = "assistant"
        if self.turn <= self.rounds:
            for i in range(self.width):
                call = tv.ToolCall()
                call.id, call.name, call.arguments = f"c{self.turn}.{i}", "echo", f'{{"i": {i}}}'
                reply.message.tool_calls.append(call)
        else:
            reply.message.content = "done"
        reply.usage.total_tokens = 1
        return reply


class Echo:
    def get_definition(self):
        return tv.ChatTool("echo", "echoes", {"type": "object"})

    def get_name(self):
        return "echo"

    def execute(self, args):
        return str(args["i"])


def _per_round(width, gate=None, concurrency=None, rounds=ROUNDS):
    ctx = tv.NodeContext(provider=Looping(rounds, width))
    ctx._pytools = [Echo()]
    engine = tv.GraphEngine.compile(AGENT, ctx)
    if gate is not None:
        engine.set_tool_gate(gate)
    if concurrency is not None:
        policy = tv.ToolExecutionPolicy()
        policy.concurrency = concurrency
        registry = tv.ToolExecutionPolicyRegistry()
        registry.upsert("echo", policy)
        engine.set_tool_execution_controller(tv.ToolExecutionController(registry))
    config = tv.RunConfig(input={"messages": [{"role": "user", "content": "go"}]}, max_steps=2 * rounds + 2)
    start = time.perf_counter()
    engine.run(config)
    return (time.perf_counter() - start) * 1e6 / rounds


def run():
    allow = tv.ToolDecision.allow()
    rows = []
    for width in (1, 8):
        rows.append((f"agent round, {width} tool call(s), keyed-exclusive", _per_round(width), "us"))
        rows.append((f"agent round, {width} tool call(s), reentrant", _per_round(width, concurrency=tv.ToolConcurrency.Reentrant), "us"))
        rows.append((f"agent round, {width} tool call(s), gated", _per_round(width, gate=lambda call, gctx: allow), "us"))
    return rows


if __name__ == "__main__":
    for name, figure, unit in run():
        print(f"{name:55} {figure:12.1f} {unit}")
