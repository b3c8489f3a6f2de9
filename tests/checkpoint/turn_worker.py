"""One worker process of a chat service, serving one turn of a conversation:

    python turn_worker.py <kind> <location> <thread_id> <text>

It compiles its engine on a store of <kind> ("sqlite": a file path, "postgres":
a URI), prints {"ready": true} and waits for a line on its standard input to
start the turn (so that a test can start two workers at the same instant). Its
one node, the "model", prints {"running": text} and waits for another line
before it answers (so that the turn is running while the test looks). It ends
with {"answered": text}, or {"refused": message, "thread_id": ...} when the
thread's turn was running elsewhere, or {"failed": message}. Reading end of
file instead of a line, it waits forever (to be killed).
"""

import json
import sys
import time

import tovaline as tv
from graph_fixtures import open_store

CHAT = {
    "name": "turn_worker_chat",
    "channels": {"messages": {"reducer": "append", "default": []}},
    "nodes": {"model": {"type": "turn_worker_model"}},
    "edges": [{"from": "__start__", "to": "model"}, {"from": "model", "to": "__end__"}],
}


def say(**line):
    print(json.dumps(line), flush=True)


def wait_for_the_test():
    if not sys.stdin.readline():
        time.sleep(600)


class Model(tv.GraphNode):
    def run(self, input):
        text = input.state.get("messages")[-1]["content"]
        say(running=text)
        wait_for_the_test()
        return [tv.ChannelWrite("messages", [{"role": "assistant", "content": "answer to " + text}])]


def main(kind, location, thread_id, text):
    tv.NodeFactory.register_type("turn_worker_model", lambda name, config, ctx: Model(name, config, ctx))
    engine = tv.GraphEngine.compile(CHAT, tv.NodeContext(), open_store(kind, location))
    say(ready=True)
    wait_for_the_test()
    turn = {"messages": [{"role": "user", "content": text}]}
    try:
        engine.run(tv.RunConfig(thread_id=thread_id, input=turn, resume_if_exists=True))
        say(answered=text)
    except tv.ThreadBusyError as busy:
        say(refused=str(busy), thread_id=busy.thread_id)
    except RuntimeError as failed:
        say(failed=str(failed))


if __name__ == "__main__":
    main(*sys.argv[1:])
