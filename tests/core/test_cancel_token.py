"""CancelToken: the one-shot cooperative cancellation handle."""

import threading

import pytest


def test_cancel_is_one_shot_and_visible_on_every_thread(native):
    token = native.CancelToken()
    assert token.is_cancelled() is False
    assert token.cancel() is None
    token.cancel()
    seen = []
    reader = threading.Thread(target=lambda: seen.append(token.is_cancelled()))
    reader.start()
    reader.join(timeout=10)
    assert seen == [True]


def test_many_threads_cancelling_at_once(native):
    token = native.CancelToken()
    start = threading.Barrier(16)
    errors = []

    def cancel():
        try:
            start.wait(timeout=10)
            for _ in range(100):
                token.cancel()
                assert token.is_cancelled()
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=cancel) for _ in range(16)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=30)
    assert errors == []
    assert token.is_cancelled()


def test_records_hold_the_very_token_they_were_given(native):
    token = native.CancelToken()
    metadata = native.RunMetadata(budget_cancel_token=token)
    assert metadata.budget_cancel_token is token
    metadata.budget_cancel_token.cancel()
    assert token.is_cancelled()


def test_no_dynamic_attributes_and_no_comparison_of_its_own(native):
    token = native.CancelToken()
    with pytest.raises(AttributeError):
        token.label = "x"
    assert token != native.CancelToken()
