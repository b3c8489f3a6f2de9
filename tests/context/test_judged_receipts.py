"""Assembly and transform receipts: sealed records judged against their epoch and artifacts."""

import pytest

DIGEST = "sha256:" + "ab" * 32


def _artifact(tv, content, kind=None, required=False):
    data = tv.ContextArtifactData()
    data.content = content
    data.required = required
    if kind is not None:
        data.kind = kind
    return tv.ContextArtifact.create(data)


@pytest.fixture
def setting(native):
    """An epoch over history 3..9 naming a summary, a required skill and a hard constraint."""
    summary = _artifact(native, "summary")
    skill = _artifact(native, "skill", native.ContextArtifactKind.RequiredSkill)
    rule = _artifact(native, "rule", native.ContextArtifactKind.HardConstraint)
    data = native.ContextEpochData()
    data.feed_id, data.raw_from_sequence, data.raw_through_sequence = "f", 3, 9
    data.artifact_ids = [summary.id, skill.id, rule.id]
    return native.ContextEpoch.create(data), summary, skill, rule


def _assembly_data(tv, epoch, artifacts, skills=()):
    data = tv.ContextAssemblyReceiptData()
    data.context_epoch_id = epoch.id
    data.normalized_request_digest = data.message_window_digest = DIGEST
    data.artifact_ids = [a.id for a in artifacts]
    data.required_skill_artifact_ids = [a.id for a in skills]
    data.raw_from_sequence, data.raw_through_sequence = 4, 9
    data.estimated_input_tokens, data.mandatory_input_tokens = 100, 40
    return data


def test_assembly_receipt_round_trip(native, setting):
    epoch, summary, skill, _ = setting
    data = _assembly_data(native, epoch, [skill, summary], [skill])
    receipt = native.ContextAssemblyReceipt.create(data, epoch, [skill, summary])
    data.artifact_ids = []
    assert receipt.artifact_ids == [skill.id, summary.id]
    ids = receipt.artifact_ids
    ids.append("x")
    assert receipt.artifact_ids == [skill.id, summary.id]
    text = receipt.serialize_canonical()
    for given in (text, text.encode(), bytearray(text.encode())):
        assert native.ContextAssemblyReceipt.parse(given, epoch, [skill, summary]).id == receipt.id
    with pytest.raises(AttributeError):
        receipt.raw_from_sequence = 1
    with pytest.raises(TypeError):
        native.ContextAssemblyReceipt()


# Each case changes the data, the epoch or the list; all are refused by create and by parse.
ASSEMBLY_REFUSALS = {
    "another epoch": lambda d, arts, other: (setattr(d, "context_epoch_id", other.id), arts),
    "artifact the list lacks": lambda d, arts, other: (None, arts[:1]),
    "list in another order": lambda d, arts, other: (None, arts[::-1]),
    "duplicate artifact": lambda d, arts, other: (setattr(d, "artifact_ids", [arts[0].id] * 2), [arts[0]] * 2),
    "skill that did not go in": lambda d, arts, other: (setattr(d, "required_skill_artifact_ids", ["sha256:" + "0" * 64]), arts),
    "history before the window": lambda d, arts, other: (setattr(d, "raw_from_sequence", 2), arts),
    "history after the window": lambda d, arts, other: (setattr(d, "raw_through_sequence", 10), arts),
    "window upside down": lambda d, arts, other: (setattr(d, "raw_from_sequence", 9) or setattr(d, "raw_through_sequence", 5), arts),
    "digest that is no digest": lambda d, arts, other: (setattr(d, "message_window_digest", "sha256:ABC"), arts),
    "empty request digest": lambda d, arts, other: (setattr(d, "normalized_request_digest", ""), arts),
    "mandatory above the estimate": lambda d, arts, other: (setattr(d, "mandatory_input_tokens", 101), arts),
}


@pytest.mark.parametrize("case", ASSEMBLY_REFUSALS)
def test_assembly_receipt_refusals(native, setting, case):
    epoch, summary, skill, _ = setting
    other_data = native.ContextEpochData()
    other = native.ContextEpoch.create(other_data)
    data = _assembly_data(native, epoch, [skill, summary], [skill])
    good = native.ContextAssemblyReceipt.create(data, epoch, [skill, summary])
    _, artifacts = ASSEMBLY_REFUSALS[case](data, [skill, summary], other)
    with pytest.raises(ValueError):
        native.ContextAssemblyReceipt.create(data, epoch, artifacts)
    if artifacts != [skill, summary]:  # the same text, judged against another list
        with pytest.raises(ValueError):
            native.ContextAssemblyReceipt.parse(good.serialize_canonical(), epoch, artifacts)


def test_assembly_receipt_without_history_or_artifacts(native, setting):
    epoch = setting[0]
    data = _assembly_data(native, epoch, [])
    data.raw_from_sequence = data.raw_through_sequence = 0
    assert native.ContextAssemblyReceipt.create(data, epoch, []).artifact_ids == []
    data.raw_through_sequence = 3  # 0..3 reaches outside 3..9
    with pytest.raises(ValueError, match="outside the epoch's window"):
        native.ContextAssemblyReceipt.create(data, epoch, [])


def test_assembly_receipt_arguments(native, setting):
    epoch = setting[0]
    data = _assembly_data(native, epoch, [])
    for call in (lambda: native.ContextAssemblyReceipt.create(data, epoch),
                 lambda: native.ContextAssemblyReceipt.create(data=data, epoch=epoch, artifacts=[]),
                 lambda: native.ContextAssemblyReceipt.create(data, None, []),
                 lambda: native.ContextAssemblyReceipt.create(data, epoch, [None])):
        with pytest.raises(TypeError):
            call()


def _transform_data(tv, epoch, inputs, outputs, preserved):
    data = tv.ContextTransformReceiptData()
    data.source_context_epoch_id = epoch.id
    data.transformer_identity = "compactor@1"
    data.input_artifact_ids = [a.id for a in inputs]
    data.output_artifact_ids = [a.id for a in outputs]
    data.preserved_required_artifact_ids = [a.id for a in preserved]
    return data


def test_transform_receipt_round_trip_and_validation(native, setting):
    epoch, summary, skill, rule = setting
    shorter = _artifact(native, "short summary")
    inputs, outputs = [summary, skill, rule], [shorter, skill, rule]
    data = _transform_data(native, epoch, inputs, outputs, [skill, rule])
    receipt = native.ContextTransformReceipt.create(data, epoch, inputs, outputs)
    data.transformer_identity = "changed"
    assert receipt.transformer_identity == "compactor@1"
    assert native.validate_context_transform_receipt(receipt, epoch, inputs, outputs) is None
    assert native.ContextTransformReceipt.parse(receipt.serialize_canonical().encode(), epoch, inputs, outputs).id == receipt.id
    with pytest.raises(ValueError):
        native.validate_context_transform_receipt(receipt, epoch, outputs, inputs)  # swapped reaches the engine swapped
    with pytest.raises(ValueError):
        native.validate_context_transform_receipt(receipt, native.ContextEpoch.create(native.ContextEpochData()),
                                                  inputs, outputs)
    with pytest.raises(AttributeError):
        receipt.transformer_identity = "x"
    for call in (lambda: native.ContextTransformReceipt.create(data, epoch, inputs),
                 lambda: native.validate_context_transform_receipt(receipt=receipt, epoch=epoch, inputs=inputs,
                                                                   outputs=outputs)):
        with pytest.raises(TypeError):
            call()


@pytest.mark.parametrize("case, match", [
    ("required skill dropped", "required input .* is not preserved"),
    ("marked-required input dropped", "required input .* is not preserved"),
    ("preserved but not output", "not in output_artifact_ids"),
    ("input the epoch does not name", "which the epoch does not"),
    ("no transformer identity", "transformer_identity is empty"),
])
def test_transform_receipt_refusals(native, setting, case, match):
    epoch, summary, skill, rule = setting
    stray = _artifact(native, "stray")
    marked = _artifact(native, "marked", required=True)
    inputs, outputs, preserved = [summary, skill, rule], [skill, rule], [skill, rule]
    if case == "required skill dropped":
        outputs, preserved = [rule], [rule]
    elif case == "marked-required input dropped":
        data = native.ContextEpochData()
        data.artifact_ids = [marked.id]
        epoch, inputs, outputs, preserved = native.ContextEpoch.create(data), [marked], [summary], []
    elif case == "preserved but not output":
        outputs = [skill]
    elif case == "input the epoch does not name":
        inputs = [stray, skill, rule]
    data = _transform_data(native, epoch, inputs, outputs, preserved)
    if case == "no transformer identity":
        data.transformer_identity = ""
    with pytest.raises(ValueError, match=match):
        native.ContextTransformReceipt.create(data, epoch, inputs, outputs)
