"""One worker process of the chat service docs/services.md builds, serving one
request with the page's own routes:

    python service_worker.py <checkpoints> <refunds.db> message <thread_id> <request_id> <text> <dies>
    python service_worker.py <checkpoints> <refunds.db> approval <thread_id> <call_id> <dies>

<checkpoints> is the store the workers share: a SQLite file's path or a
PostgreSQL URI. An approval is served by the supervised desk (the page's
approval gate), a message by the plain one.

Its refund tool writes each run, and each refund it makes (one per order, as a
payment service keyed on the order would), to <refunds.db>, which outlives the
process. <dies> is where the worker stops to be killed: "in the tool" (the
model asked for the refund, the tool has not made it), "after the tool" (the
refund is made, the tool's answer not yet saved), or "never". There it prints
{"dying": where} and waits. A worker that lives answers as a client that
retries would have it: 409s are tried again after their Retry-After, and the
last reply is printed as {"status": ..., "body": ...}.
"""

import json
import sqlite3
import sys
import time

from doc_pages import recipe

page = recipe("services.md", "Refunds", "desk_engine", "post_message", "approval_gate", "approve")


class RecordedRefunds(page["Refunds"]):
    def __init__(self, refunds_db, dies):
        self.refunds_db, self.dies = refunds_db, dies

    def execute(self, args):
        with sqlite3.connect(self.refunds_db, isolation_level=None) as records:
            records.execute("INSERT INTO runs VALUES (?)", (args["order"],))
            self.die_if("in the tool")
            records.execute("INSERT OR IGNORE INTO refunds VALUES (?, ?)", (args["order"], f"R-{args['order']}"))
            (refund,) = records.execute("SELECT refund FROM refunds WHERE order_id = ?", (args["order"],)).fetchone()
        self.die_if("after the tool")
        return f"refund {refund} of order {args['order']} is on its way"

    def die_if(self, where):
        if self.dies == where:
            print(json.dumps({"dying": where}), flush=True)
            time.sleep(600)


def main(checkpoints, refunds_db, route, thread_id, *request):
    *request, dies = request
    with sqlite3.connect(refunds_db, isolation_level=None) as records:
        records.execute("CREATE TABLE IF NOT EXISTS runs (order_id TEXT)")
        records.execute("CREATE TABLE IF NOT EXISTS refunds (order_id TEXT PRIMARY KEY, refund TEXT)")
    engine = page["desk_engine"](checkpoints, RecordedRefunds(refunds_db, dies))
    if route == "approval":
        engine.set_tool_gate(page["approval_gate"])
    serve = page["approve"] if route == "approval" else page["post_message"]
    reply = serve(engine, thread_id, *request)
    while reply.status == 409:
        time.sleep(int(reply.headers["Retry-After"]))
        reply = serve(engine, thread_id, *request)
    print(json.dumps({"status": reply.status, "body": reply.body}), flush=True)


if __name__ == "__main__":
    main(*sys.argv[1:])
