"""ArtifactProvider: providers supplied by another component (here the test
module's engine providers) run synchronously from Python, without the
interpreter lock, and stop when their request's token is cancelled."""

import subprocess
import sys
import textwrap
import threading

import pytest

import tovaline as tv

Mode = tv.ArtifactExecutionMode
Status = tv.ArtifactOperationStatus


@pytest.fixture
def echo(internals):
    return internals.EchoArtifactProvider()


def request(mode=Mode.OneShot, max_attempts=60, interval_ms=0, **fields):
    return tv.ArtifactRequest("render", {"prompt": "a lighthouse"}, mode, "k1",
                              tv.ArtifactPollPolicy(max_attempts, interval_ms), **fields)


def in_thread(target):
    """Starts `target` in a thread; returns the thread and a list that receives its result or exception."""
    outcome = []

    def run():
        try:
            outcome.append(target())
        except BaseException as error:  # noqa: BLE001 - handed to the test
            outcome.append(error)

    thread = threading.Thread(target=run)
    thread.start()
    return thread, outcome


def test_python_cannot_make_a_provider():
    with pytest.raises(TypeError, match=r"ArtifactProvider: No constructor defined!$"):
        tv.ArtifactProvider()

    class Mine(tv.ArtifactProvider):
        def get_name(self):
            return "mine"

    with pytest.raises(TypeError, match="No constructor defined!$"):
        Mine()


def test_supplied_providers_are_artifact_providers(internals, echo):
    assert isinstance(echo, tv.ArtifactProvider)
    failing = internals.failing_artifact_provider("x")
    assert type(failing) is tv.ArtifactProvider  # handed out as the interface alone
    assert (echo.get_name(), failing.get_name()) == ("echo", "failing")


@pytest.mark.parametrize("argument", [None, tv.ArtifactOperation(), {"operation": "render"}])
def test_execute_refuses_anything_but_a_request(echo, argument):
    with pytest.raises(TypeError):
        echo.execute(argument)
    assert echo.calls == 0


def test_one_shot_runs_the_request_as_given(echo):
    result = echo.execute(request=request())
    assert isinstance(result, tv.ArtifactOperation)
    assert (result.id, result.status, result.succeeded()) == ("echo-1", Status.Succeeded, True)
    assert result.output == {"operation": "render", "input": {"prompt": "a lighthouse"}, "idempotency_key": "k1",
                             "mode": 0, "max_attempts": 60, "interval_ms": 0, "has_cancel_token": True}
    assert [a.uri for a in result.artifacts] == ["memory://artifacts/echo-1-0"]


def test_each_result_is_a_new_object_the_provider_does_not_share(echo):
    same = request()
    first = echo.execute(same)
    first.artifacts[0].uri = "changed"
    first.output = None
    second = echo.execute(same)
    assert second is not first
    assert second.artifacts[0].uri == "memory://artifacts/echo-2-0"
    assert second.output["operation"] == "render"


def test_stream_runs_with_no_event_reaching_python(internals):
    provider = internals.StreamingArtifactProvider(5)
    result = provider.execute(request(Mode.Stream))
    assert provider.emitted == 5
    assert result.succeeded()
    assert [a.identity for a in result.artifacts] == ["part-1", "part-3"]


@pytest.mark.parametrize(
    "polls_to_finish, max_attempts, interval_ms, status, polls",
    [
        (3, 10, 1, Status.Succeeded, 3),
        (0, 4, 0, Status.Running, 4),  # attempts used up: the latest state
        (0, 3, -5, Status.Running, 3),  # a negative interval polls at once
        (0, 0, 2**63 - 1, Status.Queued, 0),  # no attempts: the started job
    ],
)
def test_long_running_polls_within_the_policy(internals, polls_to_finish, max_attempts, interval_ms, status, polls):
    provider = internals.JobArtifactProvider(polls_to_finish)
    result = provider.execute(request(Mode.LongRunning, max_attempts, interval_ms))
    assert (result.id, result.status, provider.polls, provider.cancels) == ("job-k1", status, polls, 0)
    assert result.terminal() == (status == Status.Succeeded)


@pytest.mark.parametrize(
    "provider, mode, error, message",
    [
        ("failing", Mode.OneShot, RuntimeError, "^quota exhausted for model x$"),
        ("failing", Mode.LongRunning, RuntimeError, "^quota exhausted for model x$"),
        ("echo", Mode.Stream, ValueError, "^artifact provider 'echo' does not support streaming requests$"),
        ("echo", Mode.LongRunning, ValueError, "^artifact provider 'echo' does not support long-running requests$"),
        ("echo", Mode(9), ValueError, "^unknown artifact execution mode 9$"),
    ],
)
def test_failures_reach_python_with_their_message(internals, echo, provider, mode, error, message):
    chosen = echo if provider == "echo" else internals.failing_artifact_provider("quota exhausted for model x")
    given = request(mode)
    with pytest.raises(error, match=message):
        chosen.execute(given)
    assert (given.operation, given.mode) == ("render", mode)
    assert echo.calls == 0


def test_a_name_that_is_not_utf8_cannot_be_read(internals):
    with pytest.raises(UnicodeDecodeError):
        internals.failing_artifact_provider("x", b"\xffname").get_name()


def test_another_thread_runs_while_execute_waits_and_cannot_change_the_request(internals):
    gate = internals.GateArtifactProvider()
    given = request()
    token = tv.CancelToken()
    given.cancel_token = token

    def meddle():  # Python code on a second thread, while execute holds no lock
        assert gate.wait_until_entered()
        given.operation = "changed"
        given.input = {"prompt": "changed"}
        given.poll.max_attempts = 1
        given.cancel_token = None
        gate.open()

    thread, outcome = in_thread(meddle)
    result = gate.execute(given)
    thread.join(timeout=30)
    assert outcome == [None]
    assert result.status == Status.Succeeded
    assert (result.output["operation"], result.output["input"], result.output["max_attempts"]) == (
        "render", {"prompt": "a lighthouse"}, 60)
    assert not token.is_cancelled()


def test_cancelling_from_another_thread_ends_a_waiting_call(internals):
    gate = internals.GateArtifactProvider()
    given = request()
    given.cancel_token = tv.CancelToken()

    def cancel():
        assert gate.wait_until_entered()
        given.cancel_token.cancel()

    thread, outcome = in_thread(cancel)
    result = gate.execute(given)  # the gate is never opened
    thread.join(timeout=30)
    assert outcome == [None]
    assert (result.status, result.error_code) == (Status.Cancelled, "cancelled")
    assert given.cancel_token.is_cancelled()


def test_cancelling_a_long_running_job_stops_it_at_the_provider(internals):
    provider = internals.JobArtifactProvider(0)
    token = tv.CancelToken()
    given = request(Mode.LongRunning, 5, 2**63 - 1)  # only the cancellation can end the wait
    given.cancel_token = token

    def cancel():
        assert provider.wait_until_started()
        token.cancel()

    thread, outcome = in_thread(cancel)
    result = provider.execute(given)
    thread.join(timeout=30)
    assert outcome == [None]
    assert (result.id, result.status, result.error_code) == ("job-k1", Status.Cancelled, "job_cancelled")
    assert (provider.polls, provider.cancels) == (0, 1)
    assert given.cancel_token.is_cancelled()


def test_a_request_cancelled_before_execute_never_reaches_the_provider(echo):
    given = request()
    given.cancel_token = tv.CancelToken()
    given.cancel_token.cancel()
    assert echo.execute(given).status == Status.Cancelled
    assert echo.calls == 0


def test_several_threads_execute_on_one_provider_at_once(internals):
    gate = internals.GateArtifactProvider()
    runs = [in_thread(lambda: gate.execute(request())) for _ in range(3)]
    assert gate.wait_until_entered(3)  # all three are inside the provider together
    gate.open()
    for thread, _ in runs:
        thread.join(timeout=30)
    assert [outcome[0].status for _, outcome in runs] == [Status.Succeeded] * 3


def test_the_interpreter_exits_with_a_call_in_flight():
    script = textwrap.dedent(
        """
        import threading
        import tovaline as tv
        import _tovaline_testing as internals

        gate = internals.GateArtifactProvider()  # never opened
        threading.Thread(target=lambda: gate.execute(tv.ArtifactRequest()), daemon=True).start()
        assert gate.wait_until_entered()
        print("leaving with a call in flight")
        """
    )
    for _ in range(3):
        out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
        assert out.returncode == 0, out.stderr
        assert out.stdout == "leaving with a call in flight\n"
        assert "Fatal" not in out.stderr and "Traceback" not in out.stderr



@pytest.mark.parametrize("own_token, own_cancelled", [(False, []), (True, [False])])
def test_a_call_from_a_node_stops_at_the_run_deadline(node_past_deadline, own_token, own_cancelled):
    # The run's deadline stops the provider's polling, whether or not the
    # request carries a token of its own (which the run leaves alone).
    setup = """
        import _tovaline_testing as internals

        provider = internals.JobArtifactProvider(0)
        made = []
        """
    body = f"""
        given = tv.ArtifactRequest("render", {{}}, tv.ArtifactExecutionMode.LongRunning, "k1",
                                   tv.ArtifactPollPolicy(5, 2**63 - 1))  # only a stop ends the wait
        if {own_token}:
            given.cancel_token = tv.CancelToken()
            made.append(given.cancel_token)
        made.append(provider.execute(given))
        """
    after = """
        print(made[-1].status == tv.ArtifactOperationStatus.Cancelled, provider.cancels,
              [token.is_cancelled() for token in made[:-1]])
        """
    assert node_past_deadline(setup, body, after) == ["run deadline passed", f"True 1 {own_cancelled}"]
