"""Graph builders and stand-in tools shared by the agent tests."""

import itertools

import tovaline as tv

_counter = itertools.count()


def unique(prefix):
    """A registry name no other test uses (registries are process-wide)."""
    return f"{prefix}_{next(_counter)}"


def passthrough_graph():
    """The smallest graph: one node that writes nothing."""
    node = unique("noop")
    tv.NodeFactory.register_type(node, lambda name, config, ctx: _Noop(name))
    return {"nodes": {"a": {"type": node}}, "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "__end__"}]}


class _Noop:
    def __init__(self, name):
        self.name = name

    def run(self, input):
        return []

    def get_name(self):
        return self.name


def reply(content="", calls=(), usage=(0, 0, 0)):
    """A scripted model turn: text, tool calls as (id, name, arguments text), usage (prompt, completion, total)."""
    completion = tv.ChatCompletion()
    completion.message.role = "assistant"
    completion.message.content = content
    for call_id, name, arguments in calls:
        call = tv.ToolCall()
        call.id, call.name, call.arguments = call_id, name, arguments
        completion.message.tool_calls.append(call)
    completion.usage.prompt_tokens, completion.usage.completion_tokens, completion.usage.total_tokens = usage
    return completion


class ScriptedProvider(tv.Provider):
    """Answers with the given turns in order and records what it was asked."""

    def __init__(self, *turns):
        super().__init__()
        self.turns = list(turns)
        self.requests = []

    def get_name(self):
        return "scripted"

    def complete(self, params):
        self.requests.append(
            {
                "messages": [(m.role, m.content, m.tool_call_id) for m in params.messages],
                "tools": [t.name for t in params.tools],
            }
        )
        return self.turns.pop(0)


class RecordingTool:
    """A Python tool that records its arguments and answers with `answer(args)`."""

    def __init__(self, name, answer=lambda args: "ok"):
        self.name = name
        self.answer = answer
        self.calls = []

    def get_definition(self):
        return tv.ChatTool(self.name, f"the {self.name} tool", {"type": "object"})

    def get_name(self):
        return self.name

    def execute(self, args):
        self.calls.append(args)
        return self.answer(args)


AGENT = {
    "channels": {"messages": {"reducer": "append", "default": []}},
    "nodes": {"agent": {"type": "llm_call"}, "tools": {"type": "tool_dispatch"}},
    "edges": [
        {"from": "__start__", "to": "agent"},
        {"from": "agent", "condition": "has_tool_calls", "routes": {"tools": "tools", "end": "__end__"}},
        {"from": "tools", "to": "agent"},
    ],
}


def agent(provider, tools, definition=AGENT, store=None):
    ctx = tv.NodeContext(provider=provider, model="m", instructions="be brief")
    ctx._pytools = list(tools)
    return tv.GraphEngine.compile(definition, ctx, store)


def ask(text, thread="t"):
    return tv.RunConfig(thread_id=thread, input={"messages": [{"role": "user", "content": text}]})


def hook_definition(definition_id, phase):
    """A durable, observational hook named `definition_id` at `phase`."""
    data = tv.HookDefinitionData()
    data.definition_id = data.target_id = definition_id
    data.phase = phase
    data.delivery = tv.HookDelivery.DurableObservational
    return tv.HookDefinition.create(data)


class LookupProvider(tv.Provider):
    """Asks for the lookup tool, then answers with what it returned."""

    def get_name(self):
        return "lookup"

    def complete(self, params):
        completion = tv.ChatCompletion()
        completion.message.role = "assistant"
        if params.messages[-1].role == "tool":
            completion.message.content = "found " + params.messages[-1].content
        else:
            call = tv.ToolCall()
            call.id, call.name, call.arguments = "c1", "lookup", '{"q": "tea"}'
            completion.message.tool_calls.append(call)
        return completion


class LookupTool:
    def get_definition(self):
        return tv.ChatTool("lookup", "looks things up", {"type": "object"})

    def get_name(self):
        return "lookup"

    def execute(self, arguments, ctx=None):
        return "green"


def interposed_agent(hooked):
    """The agent loop with tool and model hooks, its model calls through runtime interposition."""
    provider = LookupProvider()
    ctx = tv.NodeContext(provider=provider, model="m")
    ctx._pytools = [LookupTool()]
    engine = tv.GraphEngine.compile(AGENT, ctx, tv.InMemoryCheckpointStore())
    contexts = tv.InMemoryContextStore()
    controller = tv.RuntimeInterpositionController(provider, contexts, tv.InMemoryProviderDispatchReceiptStore(),
                                                   "stress-binding")
    epoch = tv.ContextEpochData()
    epoch.run_id, epoch.feed_id = "run-1", "chat"
    epoch.raw_window_digest = contexts.snapshot_history(tv.ContextStoreFeed("owner-1", "chat"), 0, 0).digest
    controller.activate("owner-1", tv.ContextEpoch.create(epoch))
    engine.set_hook_runtime(tv.create_hook_runtime(
        [hook_definition("tool", tv.HookPhase.BeforeToolExecution),
         hook_definition("model", tv.HookPhase.AfterProviderResponse)],
        {"tool": lambda *_: hooked.append("tool"), "model": lambda *_: hooked.append("model")}))
    engine.set_runtime_interposition(controller)
    engine.set_worker_count(2)
    return engine
