"""The sealed record kinds, each with a fully filled input record, for the tests and the fuzz run."""

import hashlib
import json


def history_data(tv, index=0):
    data = tv.RuntimeHistoryRecordData()
    data.feed_id = "feed-1"
    data.sequence = index
    data.message_id = f"msg-{index}"
    data.trust = tv.RuntimeTrustClass.ModelOutput
    data.message = tv.ChatMessage(
        "assistant", f"reply {index}: caf\u00e9 \"quoted\"\n", [tv.ToolCall("c1", "lookup", '{"q": 1}')],
        "", "", ["https://example.invalid/a.png"],
    )
    data.source_payload = {"raw": [1, 2.5, None, True], "text": "\u20ac"}
    data.source_media_type = "application/json"
    data.predecessor_id = f"msg-{index - 1}" if index else None
    return data


def artifact_data(tv, index=0):
    data = tv.ContextArtifactData()
    data.kind = tv.ContextArtifactKind.RequiredSkill
    data.producer_id = "summariser"
    data.source_digest = "sha256:" + "ab" * 32
    data.source_feed_id = "feed-1"
    data.covers_from_sequence = 0
    data.covers_through_sequence = 2**64 - 1
    data.media_type = "text/markdown"
    data.placement = tv.ContextPlacement.AfterLatestUser
    data.priority = -(2**31) + index
    data.required = True
    data.content = {"summary": f"part {index}", "weights": [0.1, 1e-300, -0.0], "nested": {"b": 1, "a": {}}}
    return data


def epoch_data(tv, index=0):
    data = tv.ContextEpochData()
    data.run_id = f"run-{index}"
    data.sequence = 2**64 - 1
    data.predecessor_id = ""
    data.feed_id = "feed-1"
    data.raw_from_sequence = 3
    data.raw_through_sequence = 19
    data.raw_window_digest = "sha256:" + "cd" * 32
    data.artifact_ids = [f"sha256:{i:064x}" for i in range(5)] + ["dup", "dup"]
    data.guarantee_profile = tv.RuntimeGuaranteeProfile.Strict
    return data


def receipt_data(tv, index=0):
    data = tv.ProviderDispatchReceiptData()
    data.dispatch_id = f"dispatch-{index}"
    data.provider_binding_identity = "openai:gpt"
    data.assembly_receipt_id = "sha256:" + "ef" * 32
    data.normalized_request_digest = "sha256:" + "01" * 32
    data.model = "gpt-x"
    return data


def outcome_data(tv, index=0):
    data = tv.ProviderDispatchOutcomeReceiptData()
    data.dispatch_id = f"dispatch-{index}"
    data.dispatch_receipt_id = "sha256:" + "23" * 32
    data.state = tv.ProviderDispatchState.Failed
    data.response_digest = ""
    data.error = "timeout \u2013 upstream"
    return data


# name -> (sealed class name, data maker, fields the sealed record shows)
KINDS = {
    "history": ("RuntimeHistoryRecord", history_data,
                ["feed_id", "sequence", "message_id", "trust", "message", "predecessor_id"]),
    "artifact": ("ContextArtifact", artifact_data,
                 ["kind", "producer_id", "source_digest", "source_feed_id", "covers_from_sequence",
                  "covers_through_sequence", "media_type", "placement", "priority", "required", "content"]),
    "epoch": ("ContextEpoch", epoch_data,
              ["run_id", "sequence", "predecessor_id", "feed_id", "raw_from_sequence", "raw_through_sequence",
               "raw_window_digest", "artifact_ids", "guarantee_profile"]),
    "receipt": ("ProviderDispatchReceipt", receipt_data, ["dispatch_id"]),
    "outcome": ("ProviderDispatchOutcomeReceipt", outcome_data,
                ["dispatch_id", "dispatch_receipt_id", "state", "response_digest", "error"]),
}


def comparable(value):
    """A value read from a record, in a form that compares by content (messages have no ==)."""
    if hasattr(value, "tool_calls"):
        return (value.role, value.content, [(c.id, c.name, c.arguments) for c in value.tool_calls],
                value.tool_call_id, value.tool_name, value.image_urls)
    return value


def expected_id(text):
    """The id a canonical text must carry: the digest of the text without its "id" member."""
    document = json.loads(text)
    del document["id"]
    unsigned = json.dumps(document, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return "sha256:" + hashlib.sha256(unsigned.encode()).hexdigest()
