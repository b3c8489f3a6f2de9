"""Stores, epochs and providers shared by the interposition tests."""

import threading

import tovaline as tv
from tovaline_engine import _tovaline


def callback_thread_provider():
    """A native provider that streams "one", "-", "two" from a thread of its own while the caller waits."""
    return _tovaline._CallbackThreadProvider()


def empty_epoch(store, owner="owner-1", feed_id="chat", strict=False, artifacts=()):
    """An epoch of no raw history over `artifacts` (already put for `owner`)."""
    feed = tv.ContextStoreFeed(owner, feed_id)
    data = tv.ContextEpochData()
    data.run_id = "run-1"
    data.feed_id = feed_id
    data.raw_window_digest = store.snapshot_history(feed, 0, 0).digest
    data.artifact_ids = [a.id for a in artifacts]
    if strict:
        data.guarantee_profile = tv.RuntimeGuaranteeProfile.Strict
    return tv.ContextEpoch.create(data)


def params(text="hello", model="model-a"):
    return tv.CompletionParams(model, [tv.ChatMessage("user", text)])


def answer(content="hi"):
    completion = tv.ChatCompletion()
    completion.message.role = "assistant"
    completion.message.content = content
    return completion


class CountingProvider(tv.Provider):
    """Answers every request with `content` (or raises `error`) and counts the calls."""

    def __init__(self, content="hi", error=None):
        super().__init__()
        self.content, self.error = content, error
        self.requests = []
        self.lock = threading.Lock()

    def get_name(self):
        return "counting"

    def complete(self, params):
        with self.lock:
            self.requests.append([(m.role, m.content) for m in params.messages])
        if self.error is not None:
            raise self.error
        return answer(self.content)


class RecordingDispatchStore(tv.DurableProviderDispatchReceiptStore):
    """A durable dispatch store in a dict that records what the engine asked of it."""

    def __init__(self):
        super().__init__()
        self.receipts, self.outcomes, self.calls = {}, {}, []

    def persist(self, receipt):
        self.calls.append(("persist", receipt.dispatch_id))
        if receipt.dispatch_id in self.receipts:
            same = self.receipts[receipt.dispatch_id].id == receipt.id
            return tv.ProviderDispatchReceiptPutResult.AlreadyPresent if same else tv.ProviderDispatchReceiptPutResult.Conflict
        self.receipts[receipt.dispatch_id] = receipt
        return tv.ProviderDispatchReceiptPutResult.Stored

    def settle(self, dispatch_id, outcome):
        self.calls.append(("settle", dispatch_id, outcome.state))
        self.outcomes[dispatch_id] = outcome
        return tv.ProviderDispatchOutcomePutResult.Stored

    def outcome(self, dispatch_id, dispatch_receipt_id):
        return self.outcomes.get(dispatch_id)
