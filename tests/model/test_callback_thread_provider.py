"""_CallbackThreadProvider: chunks delivered from a thread of its own."""

import threading

import pytest


def test_chunks_arrive_in_order_from_a_thread_without_the_lock(native):
    provider = native._CallbackThreadProvider()
    assert (provider.worker_started_without_gil, provider.worker_finished_without_gil) == (False, False)
    calls = []
    result = provider.complete_stream(native.CompletionParams(), lambda c: calls.append((c, threading.get_ident())))
    assert [chunk for chunk, _ in calls] == ["one", "-", "two"]
    assert {thread for _, thread in calls} != {threading.get_ident()}
    assert (result.message.role, result.message.content) == ("assistant", "one-two")
    assert (result.stop_reason, result.usage.total_tokens) == ("unknown", 0)
    assert provider.worker_started_without_gil and provider.worker_finished_without_gil


def test_complete_and_no_callback(native):
    provider = native._CallbackThreadProvider()
    assert provider.complete(native.CompletionParams()).message.content == "one-two"
    assert not provider.worker_started_without_gil  # complete starts no thread
    assert provider.complete_stream(native.CompletionParams(), None).message.content == "one-two"
    assert provider.worker_started_without_gil and provider.worker_finished_without_gil
    assert provider.get_name() == "callback-thread-test"


def test_a_raising_callback_is_carried_back_from_the_worker(native):
    provider = native._CallbackThreadProvider()
    seen = []

    def fail_on_dash(chunk):
        seen.append(chunk)
        if chunk == "-":
            raise ValueError("no dashes")

    with pytest.raises(ValueError, match="no dashes"):
        provider.complete_stream(native.CompletionParams(), fail_on_dash)
    assert seen == ["one", "-"]
    assert provider.worker_finished_without_gil


def test_the_class_surface(native):
    assert issubclass(native._CallbackThreadProvider, native.Provider)
    assert native._CallbackThreadProvider.__doc__ is None
