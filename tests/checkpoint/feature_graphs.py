"""Small Python nodes and graph builders for the table of graph features tried
on every store: each node records what it saw, so a case can tell which tasks
ran again after a resume and which answer each one read."""

import collections
import itertools

import tovaline as tv

_types = itertools.count()


class Recorder:
    """Counts the calls of every node and keeps the resume value each call read."""

    def __init__(self):
        self.calls = collections.Counter()
        self.answers = collections.defaultdict(list)

    def node(self, behaviour):
        """A registered node type whose nodes record their call, then return behaviour(name, input)."""
        recorder = self

        class Recorded(tv.GraphNode):
            def run(self, input):
                recorder.calls[self.name] += 1
                recorder.answers[self.name].append(input.ctx.resume_value)
                return behaviour(self.name, input)

        type_name = f"feature_node_{next(_types)}"
        tv.NodeFactory.register_type(type_name, lambda name, config, ctx: Recorded(name, config, ctx))
        return type_name

    def logger(self):
        """Nodes that append their name to `log`."""
        return self.node(lambda name, input: [tv.ChannelWrite("log", [name])])

    def asker(self):
        """Nodes that pause until answered, then log their name and keep the answer in `answer`."""

        def ask(name, input):
            if input.ctx.resume_value is None:
                raise tv.NodeInterrupt("approve?", {"asked_by": name, "thread": input.ctx.thread_id})
            return [tv.ChannelWrite("log", [name]), tv.ChannelWrite("answer", input.ctx.resume_value)]

        return self.node(ask)


CHANNELS = {"log": {"reducer": "append", "default": []}, "answer": {}}


def graph(nodes, edges, **extra):
    """A definition over the `log` and `answer` channels; `edges` are (from, to) pairs,
    `from` a list for a barrier."""
    return {
        "channels": dict(CHANNELS),
        "nodes": nodes,
        "edges": [{"from": source, "to": target} for source, target in edges],
        **extra,
    }


def chain(node_type, names, **extra):
    """`names` one after another, each a node of `node_type`."""
    path = ["__start__", *names, "__end__"]
    return graph({name: {"type": node_type} for name in names}, list(zip(path, path[1:])), **extra)


def history_phases(history):
    """(phase name, step, next nodes) of each checkpoint, oldest first."""
    return [(checkpoint.interrupt_phase.name, checkpoint.step, list(checkpoint.next_nodes))
            for checkpoint in reversed(history)]


def one_unbranched_history(history):
    """True when every checkpoint (newest first) descends from the one listed after it."""
    return [checkpoint.parent_id for checkpoint in history] == [checkpoint.id for checkpoint in history[1:]] + [""]
