"""One half of a pause and resume split across two processes sharing a SQLite file.

    python resume_process.py run|resume DB_PATH LOG_PATH [ANSWER_JSON]

Node "a" appends a line to LOG_PATH each time it really runs; node "b" pauses
until it is handed an answer. Prints the run result as JSON.
"""

import json
import sys

import tovaline as tv


def build(db_path, log_path):
    def a(input):
        with open(log_path, "a") as log:
            log.write("a\n")
        return [tv.ChannelWrite("log", ["a"])]

    def b(input):
        if input.ctx.resume_value is None:
            raise tv.NodeInterrupt("approve?", {"amount": 3})
        return [tv.ChannelWrite("log", [{"b": input.ctx.resume_value}])]

    class Node:
        def __init__(self, name, fn):
            self.name, self.fn = name, fn

        def run(self, input):
            return self.fn(input)

        def get_name(self):
            return self.name

    bodies = {"a": a, "b": b}
    tv.NodeFactory.register_type("two_process_node", lambda name, config, ctx: Node(name, bodies[name]))
    definition = {
        "channels": {"log": {"reducer": "append", "default": []}},
        "nodes": {"a": {"type": "two_process_node"}, "b": {"type": "two_process_node"}},
        "edges": [{"from": "__start__", "to": "a"}, {"from": "__start__", "to": "b"}],
    }
    return tv.GraphEngine.compile(definition, tv.NodeContext(), tv.SqliteCheckpointStore(db_path))


def main(mode, db_path, log_path, answer="null"):
    engine = build(db_path, log_path)
    if mode == "run":
        result = engine.run(tv.RunConfig(thread_id="shared"))
    else:
        result = engine.resume("shared", json.loads(answer))
    print(json.dumps({"interrupted": result.interrupted, "interrupt_node": result.interrupt_node,
                      "interrupt_value": result.interrupt_value, "log": result.output["log"]}))


if __name__ == "__main__":
    main(*sys.argv[1:])
