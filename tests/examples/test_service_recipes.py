"""The service recipes of docs/services.md and docs/engine.md, as the pages
print them, put to work in the cases they are written for: a message sent
again after its worker was killed mid-turn, and a settle whose turn ends
between its look at the thread and its resume."""

import json
import pathlib
import sqlite3
import subprocess
import sys
import threading

import pytest

import tovaline as tv
from doc_pages import recipe

WORKER = str(pathlib.Path(__file__).with_name("service_worker.py"))


def serve(*args):
    """A worker process of service_worker.py serving one message."""
    return subprocess.Popen([sys.executable, WORKER, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, cwd=pathlib.Path(__file__).parent)


def last_line(worker):
    line = worker.stdout.readline()
    assert line, worker.stderr.read()
    return json.loads(line)


@pytest.mark.timeout(120)  # a killed worker's claim may last its lease (15 s) before the retry gets the thread
@pytest.mark.parametrize("where", ["in the tool", "after the tool"])
def test_a_message_sent_again_after_its_worker_died_is_answered_once(tmp_path, where):
    checkpoints, refunds = str(tmp_path / "checkpoints.db"), str(tmp_path / "refunds.db")
    message = ("ticket-9", "req-1", "Please refund A-42")
    first = serve(checkpoints, refunds, *message, where)
    try:
        assert last_line(first) == {"dying": where}
    finally:
        first.kill()
        first.communicate(timeout=60)

    retry = serve(checkpoints, refunds, *message, "never")
    reply = last_line(retry)
    retry.communicate(timeout=60)

    assert reply == {"status": 200, "body": {"answer": "Done: refund R-A-42 of order A-42 is on its way."}}
    messages = tv.SqliteCheckpointStore(checkpoints).load_latest("ticket-9").channel_values["messages"]
    assert [m["role"] for m in messages] == ["user", "assistant", "tool", "assistant"]  # one message, one answer
    with sqlite3.connect(refunds) as records:
        assert records.execute("SELECT order_id, refund FROM refunds").fetchall() == [("A-42", "R-A-42")]
        # The dead worker's run and the settle's: the engine cannot know whether a dead worker's tool had
        # made its refund, so it runs the tool again, and the tool's key finds that refund.
        assert records.execute("SELECT count(*) FROM runs").fetchone() == (2,)


class SlowRefund:
    """A refund tool whose payment service is down for the next call, or answers only when let."""

    down = False
    refunding, let_answer = threading.Event(), threading.Event()

    def get_name(self):
        return "refund"

    def get_definition(self):
        return tv.ChatTool("refund", "Refund an order in full.", {"type": "object"})

    def execute(self, args):
        if SlowRefund.down:
            SlowRefund.down = False
            raise ConnectionError("the payment service is down")
        SlowRefund.refunding.set()
        assert SlowRefund.let_answer.wait(60)
        return "refunded " + args["order"]


class TurnEndsAfterTheLook:
    """An engine whose look at a thread's history is followed, before anything else, by the end of the
    turn running beside it (`running`, a thread): the moment the race needs."""

    def __init__(self, engine, running):
        self.engine, self.running = engine, running

    def get_state_history(self, *args):
        history = self.engine.get_state_history(*args)
        SlowRefund.let_answer.set()
        self.running.join(60)
        return history

    def __getattr__(self, name):
        return getattr(self.engine, name)


@pytest.mark.parametrize("page", ["engine.md", "services.md"])
def test_a_settle_whose_turn_ends_between_its_look_and_its_resume_counts_it_settled(tmp_path, page):
    settle = recipe(page, "settle")["settle"]
    desk_engine = recipe("services.md", "desk_engine")["desk_engine"]
    path = str(tmp_path / "race.db")
    # Two workers, each with its own store on the file, as two processes would have.
    first, second = (desk_engine(path, SlowRefund()) for _ in range(2))
    for turn in range(10):
        SlowRefund.down = True
        with pytest.raises(ConnectionError):
            first.run(tv.RunConfig(thread_id="t", resume_if_exists=True, input={"messages": [
                {"role": "user", "content": f"Refund A-{turn}"}]}))
        SlowRefund.refunding.clear()
        SlowRefund.let_answer.clear()
        running = threading.Thread(target=first.resume, args=("t",))  # one worker settles the turn...
        running.start()
        assert SlowRefund.refunding.wait(60)
        # ... while another looks, and resumes once that turn has ended: nothing is left to run.
        assert settle(TurnEndsAfterTheLook(second, running), "t") in (None, True)
        assert not running.is_alive()

    answers = [m["content"] for m in first.get_state("t")["channels"]["messages"]["value"] if
               m["role"] == "assistant" and m["content"]]
    assert answers == [f"Done: refunded A-{turn}." for turn in range(10)]
