"""The program enumerations, ProgramRunBudget and ProgramUsage."""

import pytest

ENUMS = {
    "ProgramSourceKind": ["CanonicalJson", "CppBuilder", "JavaScript"],
    "ExecutionGuarantee": ["Strict", "Recorded", "Unmanaged"],
    "ProgramTerminalStatus": [
        "Completed", "Interrupted", "Cancelled", "BudgetExhausted", "TimedOut", "Failed", "AmbiguousEffect",
        "CheckpointIncompatible",
    ],
}

BUDGET_FIELDS = {
    "wall_time_ms": 64, "model_tokens": 64, "monetary_microunits": 64, "max_concurrency": 32,
    "max_program_operations": 64, "max_core_steps": 64, "max_dynamic_compiles": 64, "max_child_depth": 32,
    "max_total_children": 64,
}
USAGE_FIELDS = [
    "wall_time_ms", "model_tokens", "monetary_microunits", "program_operations", "core_steps", "peak_concurrency",
]


@pytest.mark.parametrize("enum_name, members", ENUMS.items())
def test_enumerations(native, enum_name, members):
    enum = getattr(native, enum_name)
    assert list(enum.__members__) == members
    for number, name in enumerate(members):
        member = getattr(enum, name)
        assert (member.name, member.value, int(member), member.__index__()) == (name, number, number, number)
        assert member == enum(number)
        assert member != number and not (member == number)
        assert getattr(native, name, None) is not member  # not exported into the module
    assert native.ProgramTerminalStatus.CheckpointIncompatible.value == 7
    with pytest.raises(TypeError):
        _ = getattr(enum, members[0]) < getattr(enum, members[-1])


@pytest.mark.parametrize("enum_name, bad", [
    ("ExecutionGuarantee", 256), ("ExecutionGuarantee", -1), ("ProgramTerminalStatus", 256),
    ("ProgramSourceKind", 2**31), ("ProgramSourceKind", -2**31 - 1),
])
def test_enumeration_numbers_outside_their_width(native, enum_name, bad):
    with pytest.raises(TypeError):
        getattr(native, enum_name)(bad)


def test_budget_fields_start_at_zero_in_order(native):
    budget = native.ProgramRunBudget()
    fields = [name for name in dir(budget) if not name.startswith("_")]
    assert sorted(fields) == sorted(BUDGET_FIELDS)
    assert {name: getattr(budget, name) for name in BUDGET_FIELDS} == dict.fromkeys(BUDGET_FIELDS, 0)


class Indexable:
    def __index__(self):
        return 7


@pytest.mark.parametrize("field, bits", BUDGET_FIELDS.items())
def test_budget_field_range(native, field, bits):
    budget = native.ProgramRunBudget()
    top = 2**bits - 1
    setattr(budget, field, top)
    assert getattr(budget, field) == top
    for bad in (top + 1, -1, 1.0, "1", None):
        with pytest.raises(TypeError):
            setattr(budget, field, bad)
        assert getattr(budget, field) == top  # kept, not clamped or wrapped
    setattr(budget, field, True)
    assert getattr(budget, field) == 1
    setattr(budget, field, Indexable())
    assert getattr(budget, field) == 7


def test_budgets_are_independent_values(native):
    one, two = native.ProgramRunBudget(), native.ProgramRunBudget()
    one.model_tokens = 5
    assert two.model_tokens == 0


def test_usage_has_no_constructor_and_is_read_only(native, internals):
    with pytest.raises(TypeError, match="No constructor defined"):
        native.ProgramUsage()
    text = internals.program_result_text(
        native.ProgramTerminalStatus.Completed, "run", "sha256:" + "0" * 64, usage=[1, 2, 3, 4, 5, 2**32 - 1])
    usage = native.ProgramResult.parse(text).usage
    assert [getattr(usage, name) for name in USAGE_FIELDS] == [1, 2, 3, 4, 5, 2**32 - 1]
    for name in USAGE_FIELDS:
        with pytest.raises(AttributeError):
            setattr(usage, name, 0)
