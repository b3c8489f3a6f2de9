"""One half of an interposed agent run split across two processes sharing a SQLite file.

    python interposed_run.py run|resume DB_PATH

The agent's model calls go through a RuntimeInterpositionController over SQLite
context and dispatch stores; its tool gate pauses before the tool runs. Prints
the provider's requests and the run's result as JSON.
"""

import json
import pathlib
import sys

import tovaline as tv

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from agents.agent_helpers import AGENT, RecordingTool, reply  # noqa: E402


class Provider(tv.Provider):
    """Asks for the tool first, then finishes once the tool's result is in."""

    def __init__(self):
        super().__init__()
        self.asked = []

    def get_name(self):
        return "scripted"

    def complete(self, params):
        if any(m.role == "tool" for m in params.messages):
            self.asked.append("second")
            return reply("finished")
        self.asked.append("first")
        return reply(calls=[("c1", "rm", '{"path": "/tmp"}')])


def gate(call, gctx):
    return tv.ToolDecision.interrupt("approve?", {"tool": call.name}) if gctx.resume_value is None else tv.ToolDecision.allow()


def main(mode, db_path):
    provider = Provider()
    contexts = tv.SQLiteContextStore(db_path)
    feed = tv.ContextStoreFeed("owner-1", "chat")
    epoch_data = tv.ContextEpochData()
    epoch_data.run_id, epoch_data.feed_id = "run-1", "chat"
    epoch_data.raw_window_digest = contexts.snapshot_history(feed, 0, 0).digest
    controller = tv.RuntimeInterpositionController(provider, contexts, tv.SQLiteProviderDispatchReceiptStore(db_path),
                                                   "scripted-binding")
    controller.activate("owner-1", tv.ContextEpoch.create(epoch_data))

    ctx = tv.NodeContext(provider=provider, model="m")
    ctx._pytools = [RecordingTool("rm")]
    engine = tv.GraphEngine.compile(AGENT, ctx, tv.SqliteCheckpointStore(db_path))
    engine.set_runtime_interposition(controller)
    engine.set_tool_gate(gate)
    if mode == "run":
        result = engine.run(tv.RunConfig(thread_id="t", input={"messages": [{"role": "user", "content": "clean"}]}))
    else:
        result = engine.resume("t", "yes")
    print(json.dumps({"asked": provider.asked, "interrupted": result.interrupted,
                      "last": result.output["messages"][-1]["content"]}))


if __name__ == "__main__":
    main(*sys.argv[1:])
