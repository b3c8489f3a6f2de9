"""A2AClient against real A2A agents (the a2a-sdk server on 127.0.0.1)."""

import threading
import time

import pytest


@pytest.fixture
def client(a2a, agent_server):
    """A client of the task agent."""
    return a2a.A2AClient(agent_server.url("tasks"))


def test_card_is_discovered_and_kept(a2a, agent_server):
    client = a2a.A2AClient(agent_server.url("tasks") + "/")
    path = "/tasks/.well-known/agent-card.json"
    before = agent_server.requests("GET", path)
    card = client.fetch_agent_card()
    again = client.fetch_agent_card()
    assert agent_server.requests("GET", path) == before + 1
    for seen in (card, again):
        assert (seen.name, seen.url, seen.version, seen.protocol_version) == (
            "tasks", agent_server.url("tasks") + "/", "1.2.3", "0.3.0")
        assert seen.description == "The tasks agent of the tests."
        assert seen.preferred_transport == "JSONRPC"
        assert seen.default_input_modes == ["text/plain"]
        assert seen.default_output_modes == ["text/plain", "application/json"]
        assert (seen.streaming, seen.push_notifications) == (True, False)
        assert seen.skills == ["work", "report"]
    client.fetch_agent_card(force=True)
    client.fetch_agent_card(True)
    assert agent_server.requests("GET", path) == before + 3


def test_a_message_answer_becomes_a_completed_task(a2a, agent_server):
    client = a2a.A2AClient(agent_server.url("echo"))
    task = client.send_message("hello")
    assert task.state == a2a.TaskState.Completed and task.id == ""
    assert task.context_id  # the agent's context
    assert [(m.role, [p.text for p in m.parts]) for m in task.history] == [
        (a2a.Role.User, ["hello"]), (a2a.Role.Agent, ["echo: hello"])]
    assert task.history[0].parts[0].kind == "text"


def test_calls_fetch_the_card_once_for_its_endpoint(a2a, agent_server):
    client = a2a.A2AClient(agent_server.url("echo"))
    path = "/echo/.well-known/agent-card.json"
    before = agent_server.requests("GET", path)
    client.send_message("one")
    client.send_message("two")
    assert agent_server.requests("GET", path) == before + 1


def test_a_finished_task_comes_back_completed(a2a, client):
    task = client.send_message("finish")
    assert task.state == a2a.TaskState.Completed and task.id and task.context_id
    assert [p.text for p in task.history[0].parts] == ["finish"]


def test_a_long_task_is_polled_until_it_completes(a2a, client):
    task = client.send_message("later")
    assert task.state == a2a.TaskState.Working
    deadline = time.monotonic() + 10
    while (snapshot := client.get_task(task.id)).state == a2a.TaskState.Working:
        assert time.monotonic() < deadline
        time.sleep(0.05)
    assert snapshot.state == a2a.TaskState.Completed and snapshot.id == task.id
    assert snapshot.history[-1].parts[0].text == "finished later"


def test_history_length_limits_the_history(a2a, client):
    task = client.send_message("keep going")
    continued = client.send_message("more", task_id=task.id, context_id=task.context_id)
    assert continued.id == task.id
    full = client.get_task(task.id)
    assert len(full.history) >= 3
    last = client.get_task(task.id, history_length=1)
    assert len(last.history) == 1
    assert last.history[0].message_id == full.history[-1].message_id
    with pytest.raises(ValueError, match="history_length"):
        client.get_task(task.id, -1)


def test_cancel_returns_the_canceled_task(a2a, client):
    task = client.send_message("hold")
    assert task.state == a2a.TaskState.Working
    canceled = client.cancel_task(task.id)
    assert isinstance(canceled, a2a.Task)
    assert canceled.state == a2a.TaskState.Canceled and canceled.id == task.id
    assert client.get_task(task.id).state == a2a.TaskState.Canceled


@pytest.mark.parametrize("call, message", [
    (lambda c: c.get_task("no-such-task"), r"tasks/get: the agent reported an error: .*\(code -32001\)"),
    (lambda c: c.cancel_task("no-such-task"), r"tasks/cancel: the agent reported an error: .*\(code -32001\)"),
    (lambda c: c.cancel_task(c.send_message("finish").id), r"cannot be canceled.*\(code -32002\)"),
])
def test_agent_errors_are_runtime_errors(client, call, message):
    with pytest.raises(RuntimeError, match=message):
        call(client)


def test_an_agent_that_fails_reports_an_error(a2a, agent_server):
    client = a2a.A2AClient(agent_server.url("failing"))
    with pytest.raises(RuntimeError, match=r"message/send: the agent reported an error: the agent broke"):
        client.send_message("anything")


def test_a_card_pointing_at_another_origin_is_refused(a2a, agent_server):
    client = a2a.A2AClient(agent_server.url("elsewhere"))
    posts = sum(count for (method, _), count in agent_server.app.counts.items() if method == "POST")
    for call in (client.fetch_agent_card, lambda: client.send_message("hi")):
        with pytest.raises(RuntimeError, match=r"another origin \(http://127\.0\.0\.2:\d+\)"):
            call()
    assert sum(count for (method, _), count in agent_server.app.counts.items() if method == "POST") == posts


def test_other_threads_run_while_a_call_waits(a2a, agent_server):
    # The agent server answers from a thread of this process: a call that kept
    # the interpreter lock while it waits could never be answered, and would
    # end in the timeout instead of the completed task.
    client = a2a.A2AClient(agent_server.url("tasks"))
    client.set_timeout(5)
    assert client.send_message("finish").state == a2a.TaskState.Completed


def test_one_client_serves_many_threads(a2a, agent_server):
    client = a2a.A2AClient(agent_server.url("echo"))
    answers, errors = [], []

    def ask(n):
        try:
            answers.append(client.send_message(f"q{n}").history[-1].parts[0].text)
            client.set_timeout(20 + n)
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)

    threads = [threading.Thread(target=ask, args=(n,)) for n in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors and sorted(answers) == sorted(f"echo: q{n}" for n in range(8))


@pytest.mark.parametrize("base_url", ["", "agent.example.com", "ftp://127.0.0.1/", "http://user:pw@127.0.0.1/",
                                      "http://127.0.0.1/agent?x=1", "http://127.0.0.1/#card"])
def test_a_base_url_that_is_no_http_address_is_refused(a2a, base_url):
    with pytest.raises(ValueError, match="A2A base_url"):
        a2a.A2AClient(base_url)


def test_base_url_is_read_only(a2a):
    client = a2a.A2AClient(b"http://127.0.0.1:9/agent")
    assert client.base_url == "http://127.0.0.1:9/agent"
    with pytest.raises(AttributeError):
        client.base_url = "http://127.0.0.1:10"


@pytest.mark.parametrize("seconds, error", [
    (30, None), (2.9, None), (True, None), (0.5, None), (0, None), (-1.5, None), (-(2.0 ** 31), None),
    (float("nan"), ValueError), (float("inf"), ValueError), (2.0 ** 31, ValueError), (-(2.0 ** 31) - 1, ValueError),
    ("3", TypeError),
])
def test_set_timeout_takes_whole_seconds(a2a, seconds, error):
    client = a2a.A2AClient("http://127.0.0.1:9")
    if error is None:
        client.set_timeout(seconds)
    else:
        with pytest.raises(error):
            client.set_timeout(seconds)



@pytest.mark.parametrize("seconds", [0.5, 0, -1.5, -(2.0 ** 31)])
def test_a_timeout_of_no_whole_second_fails_every_request_at_once_unsent(a2a, agent_server, seconds):
    client = a2a.A2AClient(agent_server.url("tasks"))
    client.fetch_agent_card()
    client.set_timeout(seconds)  # whole seconds toward zero: 0 or less
    before = dict(agent_server.app.counts)
    for call in (lambda: client.fetch_agent_card(force=True), lambda: client.send_message("finish"),
                 lambda: client.get_task("t"), lambda: client.cancel_task("t")):
        with pytest.raises(RuntimeError, match=r"^A2A [a-z/ ]+: HTTP request timed out after 0 ms \(the timeout is 0 s"):
            call()
    assert dict(agent_server.app.counts) == before
    assert client.fetch_agent_card().name == "tasks"  # the kept card needs no request
    client.set_timeout(5)
    assert client.send_message("finish").state == a2a.TaskState.Completed

@pytest.mark.parametrize("call", [
    lambda c: c.send_message(None), lambda c: c.get_task(None), lambda c: c.cancel_task(None),
    lambda c: c.get_task("t", 2 ** 31), lambda c: c.get_task("t", 1.5),
])
def test_wrong_argument_types_fail_before_any_request(a2a, call):
    with pytest.raises(TypeError):
        call(a2a.A2AClient("http://127.0.0.1:9"))


@pytest.mark.parametrize("call", [lambda c: c.get_task(""), lambda c: c.cancel_task("")])
def test_an_empty_task_id_is_refused(a2a, call):
    with pytest.raises(ValueError, match="task_id must not be empty"):
        call(a2a.A2AClient("http://127.0.0.1:9"))
