"""What is particular to single kinds: hidden message fields, copies, limits, sequences."""

import pytest

from sealed_kinds import artifact_data, epoch_data, history_data


def test_chat_message_fields_python_cannot_see_survive(native, internals):
    data = history_data(native)
    internals.annotate_message(data.message, "provider-private", 7, 0x81)
    record = native.RuntimeHistoryRecord.create(data)
    back = native.RuntimeHistoryRecord.parse(record.serialize_canonical())
    assert internals.message_annotation(back.message) == ("provider-private", 7, 0x81)
    plain = history_data(native)
    assert native.RuntimeHistoryRecord.create(plain).id != record.id  # the id covers them too


def test_sealed_reads_are_copies(native):
    record = native.RuntimeHistoryRecord.create(history_data(native))
    message = record.message
    message.content = "changed"
    message.tool_calls.append(native.ToolCall("c2"))
    assert record.message.content.startswith("reply 0") and len(record.message.tool_calls) == 1
    epoch = native.ContextEpoch.create(epoch_data(native))
    epoch.artifact_ids.append("x")
    assert "x" not in epoch.artifact_ids
    artifact = native.ContextArtifact.create(artifact_data(native))
    artifact.content["summary"] = "changed"
    assert artifact.content["summary"] == "part 0"


def test_absent_and_empty_optionals_are_different_records(native):
    empty = epoch_data(native)
    absent = epoch_data(native)
    absent.predecessor_id = None
    sealed_empty, sealed_absent = native.ContextEpoch.create(empty), native.ContextEpoch.create(absent)
    assert sealed_empty.id != sealed_absent.id
    assert native.ContextEpoch.parse(sealed_empty.serialize_canonical()).predecessor_id == ""
    assert native.ContextEpoch.parse(sealed_absent.serialize_canonical()).predecessor_id is None


def test_source_payload_is_sealed_though_not_shown(native):
    with_payload = history_data(native)
    without = history_data(native)
    without.source_payload = None
    assert native.RuntimeHistoryRecord.create(with_payload).id != native.RuntimeHistoryRecord.create(without).id
    assert not hasattr(native.RuntimeHistoryRecord.create(with_payload), "source_payload")


def test_content_digest_depends_on_content_only(native):
    first, second = artifact_data(native), artifact_data(native)
    second.producer_id = "someone else"
    second.content = dict(reversed(list(first.content.items())))
    a, b = native.ContextArtifact.create(first), native.ContextArtifact.create(second)
    assert a.content_digest == b.content_digest and a.id != b.id


@pytest.mark.parametrize(
    "content",
    [float("nan"), float("inf"), {"k": [float("-inf")]}],
)
def test_non_finite_numbers_are_refused_at_create(native, content):
    data = artifact_data(native)
    data.content = content
    with pytest.raises(ValueError):
        native.ContextArtifact.create(data)
    history = history_data(native)
    history.source_payload = content
    with pytest.raises(ValueError):
        native.RuntimeHistoryRecord.create(history)


def test_limits_hold_on_create_and_parse(native):
    nested = []
    deep = nested
    for _ in range(80):
        deep.append([])
        deep = deep[0]
    data = artifact_data(native)
    data.content = nested
    with pytest.raises(ValueError, match="deeper"):
        native.ContextArtifact.create(data)
    data.content = "x" * (16 * 1024 * 1024)
    with pytest.raises(ValueError, match="exceeds"):
        native.ContextArtifact.create(data)
    with pytest.raises(ValueError):
        native.ContextArtifact.parse(b" " * (16 * 1024 * 1024 + 1))


@pytest.mark.parametrize("maker, first, last", [(artifact_data, "covers_from_sequence", "covers_through_sequence"),
                                                (epoch_data, "raw_from_sequence", "raw_through_sequence")])
def test_a_window_that_ends_before_it_starts_is_refused(native, maker, first, last):
    data = maker(native)
    setattr(data, first, 10)
    setattr(data, last, 9)
    sealed_class = native.ContextArtifact if maker is artifact_data else native.ContextEpoch
    with pytest.raises(ValueError):
        sealed_class.create(data)
    setattr(data, last, 10)
    assert getattr(sealed_class.create(data), first) == 10


def test_unnamed_enumeration_numbers_are_refused_at_create(native):
    data = history_data(native)
    data.trust = native.RuntimeTrustClass(7)
    with pytest.raises(ValueError, match="RuntimeTrustClass"):
        native.RuntimeHistoryRecord.create(data)
