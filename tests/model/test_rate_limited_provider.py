"""RateLimitedProvider over Python providers: retries of the refused call only."""

import gc
import weakref

import pytest

from tovaline_engine import RateLimitError


@pytest.fixture
def Flaky(native):
    """Refuses with RateLimitError `refusals` times (retry_after_seconds=0), then answers."""

    class Flaky(native.Provider):
        def __init__(self, refusals, retry_after=0):
            super().__init__()
            self.refusals = refusals
            self.retry_after = retry_after
            self.calls = 0

        def get_name(self):
            return "flaky"

        def complete(self, params):
            self.calls += 1
            if self.calls <= self.refusals:
                raise RateLimitError(f"429 #{self.calls}", retry_after_seconds=self.retry_after)
            reply = native.ChatCompletion()
            reply.message.content = f"answered on call {self.calls}"
            return reply

    return Flaky


def test_retries_until_the_call_succeeds(native, Flaky):
    inner = Flaky(refusals=2)
    wrapped = native.RateLimitedProvider(inner)
    assert wrapped.complete([{"role": "user", "content": "hi"}]).message.content == "answered on call 3"
    assert inner.calls == 3
    assert wrapped.get_name() == "flaky"
    assert isinstance(wrapped, native.Provider)


def test_gives_up_after_max_retries_with_the_last_error(native, Flaky):
    inner = Flaky(refusals=10)
    wrapped = native.RateLimitedProvider(inner, max_retries=2)
    with pytest.raises(RuntimeError, match="^429 #3$"):
        wrapped.complete(native.CompletionParams())
    assert inner.calls == 3


def test_streaming_calls_are_retried_too(native, Flaky):
    inner = Flaky(refusals=1)
    chunks = []
    result = native.RateLimitedProvider(inner).complete_stream(native.CompletionParams(), chunks.append)
    assert result.message.content == "answered on call 2"
    assert chunks == ["answered on call 2"]


def test_other_errors_are_not_retried(native):
    calls = []

    class Broken(native.Provider):
        def get_name(self):
            return "broken"

        def complete(self, params):
            calls.append(1)
            raise KeyError("not a rate limit")

    with pytest.raises(KeyError):
        native.RateLimitedProvider(Broken()).complete(native.CompletionParams())
    assert calls == [1]


def test_the_total_wait_cap_ends_the_retries(native, Flaky):
    # Each refusal asks for 1 s; a total cap of 1 s allows one wait, then gives up.
    inner = Flaky(refusals=10, retry_after=1)
    wrapped = native.RateLimitedProvider(inner, max_retries=10, max_total_wait_seconds=1)
    with pytest.raises(RuntimeError, match="^429 #2$"):
        wrapped.complete(native.CompletionParams())
    assert inner.calls == 2


def test_retry_after_is_honoured_over_the_default_wait(native, Flaky):
    # The default wait (1 h) would exceed the test's time limit; retry_after 0 is used.
    inner = Flaky(refusals=2, retry_after=0)
    native.RateLimitedProvider(inner, default_wait_seconds=3600).complete(native.CompletionParams())
    assert inner.calls == 3


def test_the_wrapped_provider_lives_as_long_as_the_wrapper(native, Flaky):
    inner = Flaky(refusals=1)
    inner_ref = weakref.ref(inner)
    wrapped = native.RateLimitedProvider(inner)
    del inner
    gc.collect()
    assert inner_ref() is not None
    assert wrapped.complete(native.CompletionParams()).message.content == "answered on call 2"
    del wrapped
    gc.collect()
    assert inner_ref() is None


INNER = object()  # stands for a working provider in the table below


@pytest.mark.parametrize(
    "arguments, error",
    [
        ((None,), ValueError),
        (("not a provider",), TypeError),
        ((), TypeError),
        ((INNER, -1), ValueError),
        ((INNER, 3, 30, -5), ValueError),
        ((INNER, 3, 30, 120, 2**31), TypeError),
    ],
    ids=["none", "wrong-type", "missing", "negative-retries", "negative-wait-cap", "int32-overflow"],
)
def test_bad_construction(native, Flaky, arguments, error):
    arguments = tuple(Flaky(0) if a is INNER else a for a in arguments)
    with pytest.raises(error):
        native.RateLimitedProvider(*arguments)


def test_docstrings(native):
    doc = native.RateLimitedProvider.__doc__
    assert doc.startswith("Wrap a provider so a 429 backs off and retries THE CALL \u2014 not the whole graph.")
    assert "max_retries=5" in doc and "tv.NodeContext" in doc and "tv.GraphEngine.compile" in doc
    assert doc.endswith("of sleeping has accumulated (0 = no total cap).")
    assert "Wrap `provider`. Defaults mirror the C++ Config." in native.RateLimitedProvider.__init__.__doc__
    assert "max_retries: typing.SupportsInt | typing.SupportsIndex = 3" in native.RateLimitedProvider.__init__.__doc__




@pytest.mark.parametrize("call", ["complete(tv.CompletionParams())", "complete([])",
                                  "complete_stream(tv.CompletionParams(), print)"])
def test_a_call_from_a_node_stops_waiting_at_the_run_deadline(node_past_deadline, call):
    # A node's provider call hears its run: the wait before a retry (here a
    # minute) ends when the run's deadline passes.
    setup = """
        from tovaline_engine import RateLimitError

        class Busy(tv.Provider):
            def get_name(self):
                return "busy"

            def complete(self, params):
                raise RateLimitError("429", retry_after_seconds=60)
        """
    assert node_past_deadline(setup, f"tv.RateLimitedProvider(Busy()).{call}") == ["run deadline passed"]
