"""The input records: defaults, conversions on assignment, and copies on reading."""

import pytest

U64_MAX = 2**64 - 1
I32_MIN, I32_MAX = -(2**31), 2**31 - 1


def _empty_message(message):
    return (message.role, message.content, len(message.tool_calls), message.tool_call_id, message.tool_name,
            message.image_urls) == ("", "", 0, "", "", [])


# class name -> {field: default}; a callable default is a check of the value read.
DEFAULTS = {
    "RuntimeHistoryRecordData": {
        "feed_id": "", "sequence": 0, "message_id": "", "trust": ("RuntimeTrustClass", "UntrustedInput"),
        "message": _empty_message, "source_payload": None, "source_media_type": None, "predecessor_id": None,
    },
    "ContextArtifactData": {
        "kind": ("ContextArtifactKind", "DerivedContext"), "producer_id": "", "source_digest": "",
        "source_feed_id": "", "covers_from_sequence": 0, "covers_through_sequence": 0, "media_type": "",
        "placement": ("ContextPlacement", "BeforeLatestUser"), "priority": 0, "required": False, "content": None,
    },
    "ContextEpochData": {
        "run_id": "", "sequence": 0, "predecessor_id": None, "feed_id": "", "raw_from_sequence": 0,
        "raw_through_sequence": 0, "raw_window_digest": "", "artifact_ids": [],
        "guarantee_profile": ("RuntimeGuaranteeProfile", "Recorded"),
    },
    "ProviderDispatchReceiptData": {
        "dispatch_id": "", "provider_binding_identity": "", "assembly_receipt_id": "",
        "normalized_request_digest": "", "model": "",
    },
    "ProviderDispatchOutcomeReceiptData": {
        "dispatch_id": "", "dispatch_receipt_id": "", "state": ("ProviderDispatchState", "ReconciliationRequired"),
        "response_digest": "", "error": "",
    },
    "ContextAssemblyReceiptData": {
        "context_epoch_id": "", "normalized_request_digest": "", "message_window_digest": "", "artifact_ids": [],
        "required_skill_artifact_ids": [], "raw_from_sequence": 0, "raw_through_sequence": 0,
        "estimated_input_tokens": 0, "mandatory_input_tokens": 0,
    },
    "ContextTransformReceiptData": {
        "source_context_epoch_id": "", "transformer_identity": "", "input_artifact_ids": [],
        "output_artifact_ids": [], "preserved_required_artifact_ids": [],
    },
    "RuntimeContextRequirements": {"required_artifact_ids": [], "required_skill_artifact_ids": []},
}


@pytest.mark.parametrize("class_name", DEFAULTS)
def test_defaults_in_field_order(native, class_name):
    data = getattr(native, class_name)()
    fields = [name for name in dir(type(data)) if not name.startswith("_")]
    assert sorted(fields) == sorted(DEFAULTS[class_name])
    for field, expected in DEFAULTS[class_name].items():
        value = getattr(data, field)
        if callable(expected):
            assert expected(value), field
        elif isinstance(expected, tuple):
            assert value == getattr(getattr(native, expected[0]), expected[1]), field
        else:
            assert value == expected and type(value) is type(expected), field
    with pytest.raises(AttributeError):
        data.undeclared = 1  # no instance dictionary


# (class, field, assigned, read back); read back Ellipsis means "as assigned".
ACCEPTED = [
    ("RuntimeHistoryRecordData", "feed_id", b"bytes", "bytes"),
    ("RuntimeHistoryRecordData", "feed_id", bytearray(b"ba"), "ba"),
    ("RuntimeHistoryRecordData", "sequence", U64_MAX, ...),
    ("RuntimeHistoryRecordData", "predecessor_id", "", ...),
    ("RuntimeHistoryRecordData", "predecessor_id", b"p", "p"),
    ("RuntimeHistoryRecordData", "source_media_type", "", ...),
    ("RuntimeHistoryRecordData", "source_payload", 0, ...),
    ("RuntimeHistoryRecordData", "source_payload", False, ...),
    ("RuntimeHistoryRecordData", "source_payload", "", ...),
    ("RuntimeHistoryRecordData", "source_payload", [], ...),
    ("RuntimeHistoryRecordData", "source_payload", {}, ...),
    ("RuntimeHistoryRecordData", "source_payload", None, None),
    ("ContextArtifactData", "covers_through_sequence", U64_MAX, ...),
    ("ContextArtifactData", "priority", I32_MIN, ...),
    ("ContextArtifactData", "priority", I32_MAX, ...),
    ("ContextArtifactData", "required", None, False),
    ("ContextArtifactData", "required", 2, True),
    ("ContextArtifactData", "content", {}, ...),
    ("ContextArtifactData", "content", [], ...),
    ("ContextArtifactData", "content", None, None),
    ("ContextEpochData", "artifact_ids", ("b", "a", "b"), ["b", "a", "b"]),
    ("ContextEpochData", "artifact_ids", [b"x", bytearray(b"y")], ["x", "y"]),
    ("ContextEpochData", "predecessor_id", "", ...),
    ("ProviderDispatchReceiptData", "model", b"m", "m"),
    ("ContextAssemblyReceiptData", "estimated_input_tokens", U64_MAX, ...),
    ("ContextAssemblyReceiptData", "required_skill_artifact_ids", ("s",), ["s"]),
    ("ContextTransformReceiptData", "preserved_required_artifact_ids", ["a", "b"], ...),
    ("RuntimeContextRequirements", "required_artifact_ids", ["a"], ...),
]


@pytest.mark.parametrize("class_name, field, assigned, expected", ACCEPTED)
def test_accepted_assignments(native, class_name, field, assigned, expected):
    data = getattr(native, class_name)()
    setattr(data, field, assigned)
    read = getattr(data, field)
    expected = assigned if expected is ... else expected
    assert read == expected and type(read) is type(expected)


# (class, field, refused value): TypeError, and the field keeps its value.
REFUSED = [
    ("RuntimeHistoryRecordData", "sequence", -1),
    ("RuntimeHistoryRecordData", "sequence", 2**64),
    ("RuntimeHistoryRecordData", "sequence", 1.0),
    ("RuntimeHistoryRecordData", "trust", None),
    ("RuntimeHistoryRecordData", "trust", 0),
    ("RuntimeHistoryRecordData", "message", None),
    ("RuntimeHistoryRecordData", "feed_id", None),
    ("RuntimeHistoryRecordData", "feed_id", "\ud800"),
    ("ContextArtifactData", "priority", I32_MAX + 1),
    ("ContextArtifactData", "priority", I32_MIN - 1),
    ("ContextArtifactData", "covers_from_sequence", -1),
    ("ContextArtifactData", "required", "yes"),
    ("ContextArtifactData", "placement", None),
    ("ContextEpochData", "artifact_ids", "abc"),
    ("ContextEpochData", "artifact_ids", b"abc"),
    ("ContextEpochData", "artifact_ids", ["a", 1]),
    ("ContextEpochData", "raw_through_sequence", 0.5),
    ("ContextEpochData", "guarantee_profile", None),
    ("ProviderDispatchReceiptData", "dispatch_id", None),
    ("ProviderDispatchOutcomeReceiptData", "state", 3),
    ("ContextAssemblyReceiptData", "raw_from_sequence", -1),
    ("ContextAssemblyReceiptData", "mandatory_input_tokens", 1.5),
    ("ContextAssemblyReceiptData", "artifact_ids", "ab"),
    ("ContextTransformReceiptData", "input_artifact_ids", [None]),
    ("RuntimeContextRequirements", "required_skill_artifact_ids", None),
]


@pytest.mark.parametrize("class_name, field, refused", REFUSED)
def test_refused_assignments_leave_the_field(native, class_name, field, refused):
    data = getattr(native, class_name)()
    before = getattr(data, field)
    with pytest.raises(TypeError):
        setattr(data, field, refused)
    after = getattr(data, field)
    assert after is before or after == before or (field == "message" and _empty_message(after))


def test_reads_are_copies(native):
    history = native.RuntimeHistoryRecordData()
    history.source_payload = {"k": [1]}
    history.source_payload["k"].append(2)
    assert history.source_payload == {"k": [1]}
    artifact = native.ContextArtifactData()
    artifact.content = {"a": 1}
    artifact.content["a"] = 2
    assert artifact.content == {"a": 1}
    epoch = native.ContextEpochData()
    epoch.artifact_ids = ["a"]
    epoch.artifact_ids.append("b")
    assert epoch.artifact_ids == ["a"]


def test_message_is_a_live_view_and_assignment_copies(native):
    data = native.RuntimeHistoryRecordData()
    view = data.message
    view.content = "through the view"
    assert data.message.content == "through the view"
    del data
    assert view.content == "through the view"  # the view keeps its record alive

    data = native.RuntimeHistoryRecordData()
    given = native.ChatMessage("user", "given")
    data.message = given
    given.content = "changed later"
    assert data.message.content == "given"


def test_invalid_utf8_from_bytes_is_refused_on_reading(native):
    data = native.ProviderDispatchOutcomeReceiptData()
    data.error = b"\xff"
    with pytest.raises(UnicodeDecodeError):
        _ = data.error
