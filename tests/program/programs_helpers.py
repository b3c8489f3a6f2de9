"""A registry of Python executables and a program that uses them, shared by the compiler and host tests."""

import threading

import tovaline as tv

DIGEST = "sha256:" + "e" * 64


class Step(tv.GraphNode):
    """Adds its configured amount to "total"; with {"ask": true} it pauses once per thread and then adds the answer."""

    asked = set()
    release = None  # a threading.Event the node waits on, when set

    def __init__(self, name, config):
        self.name = name
        self.config = config or {}

    def run(self, input):
        if Step.release is not None:
            Step.release.wait(30)
        if self.config.get("ask"):
            if input.ctx.thread_id not in Step.asked:
                Step.asked.add(input.ctx.thread_id)
                raise tv.NodeInterrupt("how much?", {"node": self.name})
            return tv.ChannelWrite("total", input.ctx.resume_value)
        return tv.ChannelWrite("total", self.config.get("add", 1))

    def get_name(self):
        return self.name


def register(native):
    native.NodeFactory.register_type("program_step", lambda name, config, ctx: Step(name, config))
    native.ReducerRegistry.register_reducer("program_total", lambda current, incoming: (current or 0) + incoming)
    native.ConditionRegistry.register_condition(
        "program_big", lambda state: "big" if (state.get("total") or 0) >= 10 else "small")
    return (native.ProgramRegistryBuilder()
            .add_registered_node("program_step", "1.0.0", DIGEST, ["b", "a", "b"], ["writes:total"])
            .add_registered_reducer("program_total", "1.0.0", DIGEST)
            .add_registered_condition("program_big", "1.0.0", DIGEST)
            .build())


# A Python node type, a reducer and a condition: 4 + 7 = 11, "big", then +100.
PROGRAM = """
const g = graph("sum")
  .channel("total", {reducer: "program_total", default: 0})
  .node("four", "program_step", {add: 4})
  .node("seven", "program_step", {add: 7})
  .node("big", "program_step", {add: 100})
  .edge(START, "four")
  .edge("four", "seven")
  .route("seven", "program_big", {big: "big", small: END})
  .edge("big", END);
define(g);
"""

ASKING = """
define(graph("ask")
  .channel("total", {reducer: "program_total", default: 0})
  .node("ask", "program_step", {ask: true})
  .edge(START, "ask")
  .edge("ask", END));
"""


def source(native, text, source_id="prog.js"):
    return native.ProgramSource.from_javascript(source_id, text)


def ticking():
    """A Python thread that counts while it runs; stop() returns the count."""
    count = [0]
    done = threading.Event()

    def tick():
        while not done.is_set():
            count[0] += 1
            done.wait(0.001)

    thread = threading.Thread(target=tick)
    thread.start()

    def stop():
        done.set()
        thread.join()
        return count[0]

    return stop
