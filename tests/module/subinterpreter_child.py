"""Imports the module in a subinterpreter that shares the interpreter lock and
runs a graph in the main interpreter, before it or after it (argv: how the
subinterpreter is made, the order). Prints what each interpreter saw."""

import sys
import textwrap

RUN_A_GRAPH = textwrap.dedent(
    """
    import tovaline as tv

    class Greeter(tv.GraphNode):
        def run(self, input):
            return tv.ChannelWrite("greeting", "hello")

    tv.NodeFactory.instance().register_type("greeter", lambda name, config, ctx: Greeter(name, config, ctx))
    graph = {"channels": {"greeting": {}}, "nodes": {"greet": {"type": "greeter"}},
             "edges": [{"from": "__start__", "to": "greet"}, {"from": "greet", "to": "__end__"}]}
    engine = tv.GraphEngine.compile(graph, tv.NodeContext(), tv.InMemoryCheckpointStore())
    print(engine.run(tv.RunConfig(thread_id="t", input={})).output["greeting"], flush=True)
    """
)

# Imported there, it runs the same graph.
IN_SUBINTERPRETER = (
    "try:\n"
    "    import tovaline_engine._tovaline\n"
    "except ImportError as refused:\n"
    "    print('refused:', refused, flush=True)\n"
    "else:\n"
    + textwrap.indent(RUN_A_GRAPH, "    ")
)


def in_subinterpreter(how, code):
    if how == "run_in_subinterp":
        import _testcapi

        assert _testcapi.run_in_subinterp(code) == 0
        return
    import _interpreters

    interpreter = _interpreters.create("legacy")
    try:
        assert _interpreters.exec(interpreter, code) is None
    finally:
        _interpreters.destroy(interpreter)


if __name__ == "__main__":
    how, order = sys.argv[1:]
    if order == "main first":
        exec(RUN_A_GRAPH)
    in_subinterpreter(how, IN_SUBINTERPRETER)
    exec(RUN_A_GRAPH)
