"""Artifact records: enumerations, defaults, conversions, live views of nested
records, copies, and the shared cancel token."""

import gc

import pytest

import tovaline as tv

STATUSES = ["Queued", "Running", "Succeeded", "Failed", "Cancelled", "TimedOut"]


@pytest.mark.parametrize(
    "enum, members, doc",
    [
        (tv.ArtifactExecutionMode, ["OneShot", "Stream", "LongRunning"], "How a generated-artifact provider delivers its result."),
        (tv.ArtifactOperationStatus, STATUSES, "Provider-neutral lifecycle state of a generated-artifact operation."),
        (tv.ArtifactEventKind, ["Progress", "Artifact", "State"], "Incremental event kind emitted by a streaming artifact provider."),
    ],
)
def test_enumerations(enum, members, doc):
    assert [(name, int(value)) for name, value in enum.__members__.items()] == [(m, i) for i, m in enumerate(members)]
    assert enum.__doc__.startswith(doc)
    assert enum(1) == getattr(enum, members[1])
    assert int(enum(200)) == 200  # an unnamed number is a value too
    for refused in (256, -1):
        with pytest.raises(TypeError):
            enum(refused)
    with pytest.raises(TypeError):
        enum(0) + 1  # no arithmetic
    assert not any(hasattr(tv, member) for member in members if member != "Artifact")


DEFAULTS = [
    (tv.Artifact, {"identity": "", "uri": "", "media_type": "", "size_bytes": 0, "metadata": {}}),
    (tv.ArtifactEvent, {"kind": tv.ArtifactEventKind.Progress, "operation_id": "", "sequence": 0, "artifact": None, "data": {}}),
    (tv.ArtifactPollPolicy, {"max_attempts": 60, "interval_ms": 1000}),
    (tv.ArtifactRequest, {"operation": "", "input": {}, "idempotency_key": "", "mode": tv.ArtifactExecutionMode.OneShot,
                          "cancel_token": None}),
    (tv.ArtifactOperation, {"id": "", "status": tv.ArtifactOperationStatus.Queued, "artifacts": [], "output": {},
                            "error_code": "", "error_message": ""}),
]


@pytest.mark.parametrize("cls, defaults", DEFAULTS, ids=lambda v: getattr(v, "__name__", ""))
def test_defaults(cls, defaults):
    record = cls()
    assert {name: getattr(record, name) for name in defaults} == defaults


def test_a_new_requests_poll_policy():
    poll = tv.ArtifactRequest().poll
    assert (poll.max_attempts, poll.interval_ms) == (60, 1000)


@pytest.mark.parametrize(
    "cls, doc",
    [
        (tv.Artifact, "Durable reference to generated content. Bytes remain at `uri`."),
        (tv.ArtifactEvent, "One ordered streaming artifact event."),
        (tv.ArtifactPollPolicy, "Bounded polling policy for one long-running artifact request."),
        (tv.ArtifactRequest, "Owned request envelope for a one-shot, streaming, or long-running artifact operation."),
        (tv.ArtifactOperation, "Latest or terminal result of a generated-artifact operation."),
    ],
)
def test_class_docstrings(cls, doc):
    assert cls.__doc__ == doc


def test_artifact_constructor_and_metadata_copies():
    artifact = tv.Artifact("id-1", "s3://bucket/a.png", media_type="image/png", size_bytes=12,
                           metadata={"sizes": [1, 2]})
    assert (artifact.identity, artifact.uri, artifact.media_type, artifact.size_bytes) == (
        "id-1", "s3://bucket/a.png", "image/png", 12)
    read = artifact.metadata
    assert read == {"sizes": [1, 2]}
    read["sizes"].append(3)
    assert artifact.metadata == {"sizes": [1, 2]}
    assert tv.Artifact(metadata=None).metadata is None
    assert tv.Artifact(metadata=object).metadata == str(object)  # not JSON-like: its str() text


def test_request_positional_arguments_take_mode_before_the_key():
    request = tv.ArtifactRequest("render", {"prompt": "x"}, tv.ArtifactExecutionMode.Stream, "key-1")
    assert (request.operation, request.input, request.mode, request.idempotency_key) == (
        "render", {"prompt": "x"}, tv.ArtifactExecutionMode.Stream, "key-1")


def test_a_policy_given_to_a_request_is_copied_and_its_poll_is_a_live_view():
    policy = tv.ArtifactPollPolicy(5, 250)
    request = tv.ArtifactRequest(poll=policy)
    policy.max_attempts = 99
    assert request.poll.max_attempts == 5

    view = request.poll
    assert request.poll is view  # the same object while it lives
    view.max_attempts = 3
    assert request.poll.max_attempts == 3
    request.poll = tv.ArtifactPollPolicy(7, 10)
    assert (view.max_attempts, view.interval_ms) == (7, 10)
    request.poll = view  # assigning a view of itself
    assert (request.poll.max_attempts, request.poll.interval_ms) == (7, 10)


def test_a_view_keeps_its_owner_alive():
    def views():
        request = tv.ArtifactRequest(poll=tv.ArtifactPollPolicy(4, 8))
        event = tv.ArtifactEvent()
        event.artifact = tv.Artifact("a")
        operation = tv.ArtifactOperation()
        operation.artifacts = [tv.Artifact("b")]
        return request.poll, event.artifact, operation.artifacts[0]

    poll, artifact, element = views()
    gc.collect()
    assert (poll.max_attempts, artifact.identity, element.identity) == (4, "a", "b")


@pytest.mark.parametrize(
    "make, field, value, accepted",
    [
        (tv.ArtifactPollPolicy, "interval_ms", -5, True),
        (tv.ArtifactPollPolicy, "interval_ms", 2**63 - 1, True),
        (tv.ArtifactPollPolicy, "interval_ms", -(2**63), True),
        (tv.ArtifactPollPolicy, "interval_ms", 2**63, False),
        (tv.ArtifactPollPolicy, "interval_ms", 1.5, False),
        (tv.ArtifactPollPolicy, "max_attempts", 0, True),
        (tv.ArtifactPollPolicy, "max_attempts", 2**32 - 1, True),
        (tv.ArtifactPollPolicy, "max_attempts", 2**32, False),
        (tv.ArtifactPollPolicy, "max_attempts", -1, False),
        (tv.Artifact, "size_bytes", 2**64 - 1, True),
        (tv.Artifact, "size_bytes", 2**64, False),
        (tv.Artifact, "size_bytes", -1, False),
        (tv.Artifact, "size_bytes", "12", False),
        (tv.ArtifactEvent, "sequence", 2**64 - 1, True),
        (tv.ArtifactEvent, "sequence", -1, False),
        (tv.ArtifactEvent, "kind", 1, False),
        (tv.ArtifactEvent, "kind", None, False),
        (tv.ArtifactRequest, "mode", None, False),
        (tv.ArtifactRequest, "poll", None, False),
        (tv.ArtifactOperation, "status", tv.ArtifactEventKind.State, False),
        (tv.ArtifactOperation, "artifacts", [tv.Artifact(), tv.ArtifactOperation()], False),
        (tv.ArtifactEvent, "artifact", tv.ArtifactOperation(), False),
    ],
)
def test_property_ranges_and_types(make, field, value, accepted):
    record = make()
    before = getattr(record, field)
    if accepted:
        setattr(record, field, value)
        assert getattr(record, field) == value
    else:
        with pytest.raises(TypeError):
            setattr(record, field, value)
        after = getattr(record, field)
        assert after == before or (isinstance(before, list) and len(after) == len(before))


@pytest.mark.parametrize(
    "call",
    [
        lambda: tv.ArtifactPollPolicy(max_attempts=-1),
        lambda: tv.ArtifactPollPolicy(interval_ms=2**63),
        lambda: tv.Artifact(size_bytes=-1),
        lambda: tv.ArtifactRequest(poll=None),
        lambda: tv.ArtifactRequest(mode=None),
        lambda: tv.ArtifactRequest(mode=2),
        lambda: tv.ArtifactEvent(kind=tv.ArtifactEventKind.State),  # no constructor with arguments
    ],
)
def test_constructors_refuse_what_matches_no_signature(call):
    with pytest.raises(TypeError):
        call()


def test_the_poll_policy_stores_intervals_as_given():
    assert tv.ArtifactPollPolicy(0, -5).interval_ms == -5
    assert tv.ArtifactPollPolicy(interval_ms=0).max_attempts == 60


def test_an_events_artifact_is_copied_in_and_viewed_out():
    event = tv.ArtifactEvent()
    given = tv.Artifact("a", "file:///a")
    event.artifact = given
    given.uri = "changed"
    assert event.artifact.uri == "file:///a"

    view = event.artifact
    view.uri = "file:///b"
    assert event.artifact.uri == "file:///b"
    event.artifact = tv.Artifact("c")  # copied into the stored artifact: the view shows it
    assert view.identity == "c"

    event.artifact = None
    assert event.artifact is None
    with pytest.raises(IndexError):
        view.uri  # its artifact is gone; it never reaches freed storage
    with pytest.raises(IndexError):
        view.uri = "x"


def test_operation_artifacts_are_a_new_list_of_views():
    operation = tv.ArtifactOperation()
    operation.artifacts.append(tv.Artifact("lost"))
    assert operation.artifacts == []

    operation.artifacts = (tv.Artifact("a", size_bytes=1), tv.Artifact("b", size_bytes=2))
    first, second = operation.artifacts
    assert [(a.identity, a.size_bytes) for a in operation.artifacts] == [("a", 1), ("b", 2)]
    assert operation.artifacts is not operation.artifacts
    second.uri = "file:///b"
    assert operation.artifacts[1].uri == "file:///b"

    operation.artifacts = [second]  # a view of this very list: copied before the list is replaced
    assert [a.identity for a in operation.artifacts] == ["b"]
    assert first.identity == "b"  # element views follow their position
    with pytest.raises(IndexError):
        second.identity  # position 1 no longer exists
    operation.artifacts = []
    with pytest.raises(IndexError):
        first.size_bytes = 5


def test_operation_artifacts_take_any_iterable_of_artifacts():
    operation = tv.ArtifactOperation()
    operation.artifacts = (tv.Artifact(str(i)) for i in range(3))
    assert [a.identity for a in operation.artifacts] == ["0", "1", "2"]
    operation.artifacts = {tv.Artifact("set")}
    assert [a.identity for a in operation.artifacts] == ["set"]
    for refused in ("ab", b"ab", None, tv.Artifact()):
        with pytest.raises(TypeError):
            operation.artifacts = refused


def test_the_cancel_token_is_shared_never_copied():
    request = tv.ArtifactRequest()
    token = tv.CancelToken()
    request.cancel_token = token
    assert request.cancel_token is token
    request.cancel_token.cancel()
    assert token.is_cancelled()

    other = tv.ArtifactRequest()
    other.cancel_token = tv.CancelToken()
    held = other.cancel_token
    gc.collect()
    assert other.cancel_token is held
    other.cancel_token = None
    assert other.cancel_token is None
    with pytest.raises(TypeError):
        other.cancel_token = object()


@pytest.mark.parametrize(
    "make, field",
    [(tv.Artifact, "identity"), (tv.Artifact, "uri"), (tv.Artifact, "media_type"),
     (tv.ArtifactEvent, "operation_id"), (tv.ArtifactRequest, "operation"), (tv.ArtifactRequest, "idempotency_key"),
     (tv.ArtifactOperation, "id"), (tv.ArtifactOperation, "error_code"), (tv.ArtifactOperation, "error_message")],
)
def test_text_fields(make, field):
    record = make()
    setattr(record, field, bytearray("caf\u00e9", "utf-8"))
    assert getattr(record, field) == "caf\u00e9"
    setattr(record, field, b"\xff")
    with pytest.raises(UnicodeDecodeError):
        getattr(record, field)
    with pytest.raises(TypeError, match=f"{make.__name__}.{field}: text is not valid UTF-8"):
        setattr(record, field, "a\ud800")
    with pytest.raises(TypeError):
        setattr(record, field, 5)


@pytest.mark.parametrize("make, field", [(tv.Artifact, "metadata"), (tv.ArtifactEvent, "data"),
                                         (tv.ArtifactRequest, "input"), (tv.ArtifactOperation, "output")])
def test_json_fields_are_copies(make, field):
    record = make()
    value = {"list": [1, {"deep": True}], "none": None}
    setattr(record, field, value)
    value["list"].append(2)
    read = getattr(record, field)
    assert read == {"list": [1, {"deep": True}], "none": None}
    read["list"].clear()
    assert getattr(record, field)["list"] == [1, {"deep": True}]
    setattr(record, field, None)
    assert getattr(record, field) is None


@pytest.mark.parametrize(
    "status, terminal, succeeded, failed",
    [("Queued", False, False, False), ("Running", False, False, False), ("Succeeded", True, True, False),
     ("Failed", True, False, True), ("Cancelled", True, False, False), ("TimedOut", True, False, True)],
)
def test_operation_predicates(status, terminal, succeeded, failed):
    operation = tv.ArtifactOperation()
    operation.status = getattr(tv.ArtifactOperationStatus, status)
    assert (operation.terminal(), operation.succeeded(), operation.failed()) == (terminal, succeeded, failed)
