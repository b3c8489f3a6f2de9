"""ProgramBundle, ProgramVersion and ProgramResult, read from canonical texts the engine wrote."""

import json

import pytest

DIGEST = "sha256:" + "a" * 64
GRAPH = {"schema_version": 1, "nodes": {"a": {"type": "echo"}}, "edges": [{"from": "__start__", "to": "a"}]}
FAILURE = {"code": "E_NODE", "message": "node a failed", "operation_id": "op-1", "core_node": "a",
           "attempts": 3, "witness": None}


@pytest.fixture
def bundle_text(native, internals):
    return internals.program_bundle_text(
        DIGEST, DIGEST, definitions=[("main", GRAPH), ("empty", {})],
        diagnostics=[("W1", "unused channel", "main.js:3:7", {"channel": "x"})],
        guarantee=native.ExecutionGuarantee.Recorded, entry="main")


@pytest.fixture
def version_text(internals):
    return internals.program_version_text(DIGEST, "tenant-a")


@pytest.fixture
def result_text(native, internals):
    budget = native.ProgramRunBudget()
    budget.model_tokens = 2**64 - 1
    return internals.program_result_text(
        native.ProgramTerminalStatus.Failed, "run-1", DIGEST, output={"answer": [1, 2]},
        usage=[1, 2, 3, 4, 5, 6], remaining=budget, trace=["start", "a"], failure=FAILURE)


@pytest.mark.parametrize("class_name, fixture", [
    ("ProgramBundle", "bundle_text"), ("ProgramVersion", "version_text"), ("ProgramResult", "result_text"),
])
def test_parse_round_trips_from_every_text_form(native, request, class_name, fixture):
    cls = getattr(native, class_name)
    text = request.getfixturevalue(fixture)
    records = [cls.parse(form) for form in (text, text.encode(), bytearray(text.encode()))]
    assert {r.serialize_canonical() for r in records} == {text}
    assert len({r.id for r in records}) == 1 and records[0].id.startswith("sha256:")
    assert records[0] is not records[1] and records[0] != records[1]  # no equality of their own
    for bad in (lambda: cls.parse(text=text), lambda: cls.parse(None), lambda: cls.parse(5), lambda: cls(),
                lambda: cls.parse("\ud800")):
        with pytest.raises(TypeError):
            bad()
    with pytest.raises(AttributeError):
        records[0].id = "x"

    digits = records[0].id[7:]
    with pytest.raises(ValueError, match="id"):
        cls.parse(text.replace(digits, digits[::-1], 1))
    with pytest.raises(ValueError):
        cls.parse(text.replace("{", "{ ", 1))
    with pytest.raises(ValueError):
        cls.parse('{"format":1,"id":"x","record":{},"type":"program_source"}')


def test_bundle_members(native, bundle_text):
    bundle = native.ProgramBundle.parse(bundle_text)
    assert bundle.source_kind == native.ProgramSourceKind.JavaScript
    assert bundle.source_hash == DIGEST
    assert bundle.execution_guarantee == native.ExecutionGuarantee.Recorded
    definitions = bundle.sealed_core_definitions
    assert [list(d) for d in definitions] == [["name", "definition_hash", "definition"]] * 2
    assert [(d["name"], d["definition"]) for d in definitions] == [("main", GRAPH), ("empty", {})]
    assert definitions[0]["definition_hash"].startswith("sha256:")
    definitions[0]["definition"]["nodes"].clear()
    assert bundle.sealed_core_definitions[0]["definition"] == GRAPH
    diagnostics = bundle.diagnostics
    assert diagnostics == [{"code": "W1", "message": "unused channel", "witness": {"channel": "x"}}]
    assert list(diagnostics[0]) == ["code", "message", "witness"]


def test_bundle_without_definitions_or_diagnostics(native, internals):
    bundle = native.ProgramBundle.parse(internals.program_bundle_text(DIGEST, DIGEST))
    assert (bundle.sealed_core_definitions, bundle.diagnostics) == ([], [])


def test_a_changed_definition_is_refused(native, bundle_text):
    with pytest.raises(ValueError, match="definition_hash"):
        native.ProgramBundle.parse(bundle_text.replace('"type":"echo"', '"type":"shell"', 1))


def test_version_members(native, version_text):
    version = native.ProgramVersion.parse(version_text)
    assert (version.bundle_id, version.owner_scope) == (DIGEST, "tenant-a")
    assert version.execution_guarantee == native.ExecutionGuarantee.Strict


def test_result_members_are_fresh_copies(native, result_text):
    result = native.ProgramResult.parse(result_text)
    assert result.status == native.ProgramTerminalStatus.Failed
    assert (result.run_id, result.program_version_id) == ("run-1", DIGEST)
    output = result.output
    assert output == {"answer": [1, 2]}
    output["answer"].append(3)
    assert result.output == {"answer": [1, 2]} and result.output is not result.output
    trace = result.execution_trace
    trace.append("x")
    assert result.execution_trace == ["start", "a"]
    budget = result.remaining_budget
    assert budget.model_tokens == 2**64 - 1
    budget.model_tokens = 0
    assert result.remaining_budget.model_tokens == 2**64 - 1
    assert result.usage.peak_concurrency == 6
    failure = result.failure
    assert failure == FAILURE and list(failure) == list(FAILURE)
    failure["attempts"] = 0
    assert result.failure["attempts"] == 3


def test_completed_result_has_no_failure(native, internals):
    text = internals.program_result_text(native.ProgramTerminalStatus.Completed, "run-2", DIGEST)
    result = native.ProgramResult.parse(text)
    assert result.failure is None and result.output is None
    assert result.execution_trace == []
    with pytest.raises(ValueError, match="carries no failure"):
        internals.program_result_text(native.ProgramTerminalStatus.Completed, "run-2", DIGEST, failure=FAILURE)


def test_program_version_keeps_its_bytes(native, version_text):
    # The id is the digest of the whole text but its own member: a stored version keeps it.
    assert native.ProgramVersion.parse(version_text).id == (
        "sha256:5734812e16c3aafb4d85cba3348c0e2e5cb86100575970102ba1414eb5eab67d")


def test_program_result_keeps_its_bytes(native, result_text):
    # Nested records (usage, remaining budget, failure) included.
    assert native.ProgramResult.parse(result_text).id == (
        "sha256:f84764337ffcdc67a156f585bd72730cdd6c08edc61c1f83a0339db6e96018ce")


@pytest.mark.parametrize("nested, member", [("usage", "core_steps"), ("remaining_budget", "max_concurrency"),
                                            ("failure", "witness")])
def test_program_result_names_the_nested_record_it_refuses(native, result_text, nested, member):
    document = json.loads(result_text)
    del document["record"][nested][member]
    with pytest.raises(ValueError) as refused:
        native.ProgramResult.parse(json.dumps(document, sort_keys=True, separators=(",", ":")))
    assert str(refused.value) == NESTED_REFUSALS[nested]


NESTED_REFUSALS = {
    "usage": 'program_result usage: member "core_steps" is missing',
    "remaining_budget": 'program_result remaining_budget: member "max_concurrency" is missing',
    "failure": 'program_result failure: member "witness" is missing',
}
