"""The service recipes of docs/services.md and docs/engine.md, as the pages
print them, put to work in the cases they are written for, on a SQLite file
and on a PostgreSQL server: a message or an approval sent again after its
worker was killed mid-turn, and a settle whose turn ends between its look at
the thread and its resume."""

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


@pytest.fixture(scope="module")
def service():
    """The page's service: its store, desk and routes."""
    return recipe("services.md", "open_store", "desk_engine", "post_message", "approval_gate")


@pytest.fixture(params=["sqlite", "postgres"])
def checkpoints(request, tmp_path):
    """Where the workers keep their checkpoints: a SQLite file, or a PostgreSQL database."""
    if request.param == "sqlite":
        return str(tmp_path / "checkpoints.db")
    return request.getfixturevalue("pg_database").uri


def killed_then_retried(checkpoints, refunds, request, where):
    """A worker killed at `where` while serving `request`, then the client's retry through another worker:
    the retry's reply."""
    first = serve(checkpoints, refunds, *request, where)
    try:
        assert last_line(first) == {"dying": where}
    finally:
        first.kill()
        first.communicate(timeout=60)
    retry = serve(checkpoints, refunds, *request, "never")
    reply = last_line(retry)
    retry.communicate(timeout=60)
    return reply


def refund_records(refunds):
    with sqlite3.connect(refunds) as records:
        return (records.execute("SELECT order_id, refund FROM refunds").fetchall(),
                records.execute("SELECT count(*) FROM runs").fetchone()[0])


# A killed worker's claim ends at once: the retry needs no lease to pass (the timeout is only a hang guard).
@pytest.mark.timeout(120)
@pytest.mark.parametrize("where", ["in the tool", "after the tool"])
def test_a_message_sent_again_after_its_worker_died_is_answered_once(tmp_path, service, checkpoints, where):
    refunds = str(tmp_path / "refunds.db")
    reply = killed_then_retried(checkpoints, refunds, ("message", "ticket-9", "req-1", "Please refund A-42"), where)

    assert reply == {"status": 200, "body": {"answer": "Done: refund R-A-42 of order A-42 is on its way."}}
    messages = service["open_store"](checkpoints).load_latest("ticket-9").channel_values["messages"]
    assert [m["role"] for m in messages] == ["user", "assistant", "tool", "assistant"]  # one message, one answer
    # The dead worker's run and the settle's: the engine cannot know whether a dead worker's tool had
    # made its refund, so it runs the tool again, and the tool's key finds that refund.
    assert refund_records(refunds) == ([("A-42", "R-A-42")], 2)


@pytest.mark.timeout(120)
@pytest.mark.parametrize("where", ["in the tool", "after the tool"])
def test_an_approval_sent_again_after_its_worker_died_gets_the_refunds_answer(tmp_path, service, checkpoints,
                                                                            where):
    refunds = str(tmp_path / "refunds.db")
    supervised = service["desk_engine"](checkpoints)
    supervised.set_tool_gate(service["approval_gate"])
    waiting = service["post_message"](supervised, "ticket-8", "req-1", "Please refund B-7")
    assert waiting.status == 202
    (call_id,) = waiting.body["approve"]

    reply = killed_then_retried(checkpoints, refunds, ("approval", "ticket-8", call_id), where)

    assert reply == {"status": 200, "body": {"answer": "Done: refund R-B-7 of order B-7 is on its way."}}
    messages = service["open_store"](checkpoints).load_latest("ticket-8").channel_values["messages"]
    assert [m["role"] for m in messages] == ["user", "assistant", "tool", "assistant"]
    assert refund_records(refunds) == ([("B-7", "R-B-7")], 2)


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
def test_a_settle_whose_turn_ends_between_its_look_and_its_resume_counts_it_settled(service, checkpoints, page):
    settle = recipe(page, "settle")["settle"]
    # Two workers, each with its own store, as two processes would have.
    first, second = (service["desk_engine"](checkpoints, SlowRefund()) for _ in range(2))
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
