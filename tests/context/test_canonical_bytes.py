"""The bytes of every context record kind, pinned: a stored record must keep its text and id."""

import pytest

from sealed_kinds import KINDS

# The id is the digest of the whole text but its own member, so it pins every byte.
PINNED_IDS = {
    "history": "sha256:76001082b9fdbeb3e07a294e328d54f6e639a43cb690e9bfbb17533cefed508e",
    "artifact": "sha256:8feb4d9858dbbc3b02c91d078b10ac3238698a24a95e8e431067eecf0bd6dae1",
    "epoch": "sha256:b48e98cd48dfd0098dd7f68d5534196a550aa5a77cbc8b1cdfac1e825f9b55a4",
    "receipt": "sha256:cfa7767e74c2e43bb5df8476d52d6a352ac921116d0d2c1cb5268d0af0f49920",
    "outcome": "sha256:165f849fd18585b79f1022a9bc92649502de5473d9b0e0554f1754579161ff7b",
}


@pytest.mark.parametrize("kind", sorted(PINNED_IDS))
def test_sealed_kind_keeps_its_id(native, kind):
    class_name, make_data, _ = KINDS[kind]
    sealed_class = getattr(native, class_name)
    record = sealed_class.create(make_data(native))
    assert record.id == PINNED_IDS[kind]
    assert sealed_class.parse(record.serialize_canonical()).id == PINNED_IDS[kind]


def _judged_setting(tv):
    artifact = tv.ContextArtifactData()
    artifact.content = "summary"
    summary = tv.ContextArtifact.create(artifact)
    epoch = tv.ContextEpochData()
    epoch.feed_id, epoch.raw_from_sequence, epoch.raw_through_sequence = "f", 3, 9
    epoch.artifact_ids = [summary.id]
    return tv.ContextEpoch.create(epoch), summary


def test_assembly_receipt_keeps_its_text(native):
    epoch, summary = _judged_setting(native)
    data = native.ContextAssemblyReceiptData()
    data.context_epoch_id = epoch.id
    data.normalized_request_digest = data.message_window_digest = "sha256:" + "ab" * 32
    data.artifact_ids = [summary.id]
    data.raw_from_sequence, data.raw_through_sequence = 4, 9
    data.estimated_input_tokens, data.mandatory_input_tokens = 100, 40
    receipt = native.ContextAssemblyReceipt.create(data, epoch, [summary])
    assert receipt.serialize_canonical() == ASSEMBLY_TEXT


def test_transform_receipt_keeps_its_text(native):
    epoch, summary = _judged_setting(native)
    data = native.ContextTransformReceiptData()
    data.source_context_epoch_id = epoch.id
    data.transformer_identity = "compactor"
    data.input_artifact_ids = [summary.id]
    data.output_artifact_ids = [summary.id]
    receipt = native.ContextTransformReceipt.create(data, epoch, [summary], [summary])
    assert receipt.serialize_canonical() == TRANSFORM_TEXT


ASSEMBLY_TEXT = (
    '{"format":1,"id":"sha256:94efbfe514dd0aaf677a4bb3ef7fec8e071b61d55461147842bb6cbe7d33c77d","record":{"artifact_ids":'
    '["sha256:7de91a5bc8ea3355102c7ebc96b57b0c0e2181ff6157cb9f247a03951bacc5c5"],"context_epoch_id":'
    '"sha256:282c2f2591a0ad5dbe15d5bd56e415b5c5c638ed6618d184fc716ec17041de73","estimated_input_tokens":100,'
    '"mandatory_input_tokens":40,"message_window_digest":'
    '"sha256:abababababababababababababababababababababababababababababababab","normalized_request_digest":'
    '"sha256:abababababababababababababababababababababababababababababababab","raw_from_sequence":4,'
    '"raw_through_sequence":9,"required_skill_artifact_ids":[]},"type":"context_assembly_receipt"}'
)
TRANSFORM_TEXT = (
    '{"format":1,"id":"sha256:d3d081e945e20e31aa07e9edfe8620a46cf1426a0ada8915b8be64a771fe5e2d","record":{"input_artifact_ids":'
    '["sha256:7de91a5bc8ea3355102c7ebc96b57b0c0e2181ff6157cb9f247a03951bacc5c5"],"output_artifact_ids":'
    '["sha256:7de91a5bc8ea3355102c7ebc96b57b0c0e2181ff6157cb9f247a03951bacc5c5"],"preserved_required_artifact_ids":[],'
    '"source_context_epoch_id":"sha256:282c2f2591a0ad5dbe15d5bd56e415b5c5c638ed6618d184fc716ec17041de73",'
    '"transformer_identity":"compactor"},"type":"context_transform_receipt"}'
)
