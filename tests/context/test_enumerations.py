"""The nine runtime-context enumerations: members, numbers and what Python sees of them."""

import copy
import pickle

import pytest

ENUMS = {
    "RuntimeTrustClass": ["UntrustedInput", "ModelOutput", "ToolOutput", "Developer", "HostPolicy"],
    "ContextArtifactKind": ["RawHistory", "DerivedContext", "RequiredSkill", "HookOutput", "HardConstraint"],
    "ContextPlacement": ["BeforeLatestUser", "AfterLatestUser"],
    "RuntimeGuaranteeProfile": ["Legacy", "Recorded", "Strict"],
    "ContextStoreAppendResult": ["Appended", "AlreadyPresent", "Conflict"],
    "ContextArtifactPutResult": ["Stored", "AlreadyPresent", "Conflict"],
    "ProviderDispatchReceiptPutResult": ["Stored", "AlreadyPresent", "Conflict"],
    "ProviderDispatchOutcomePutResult": ["Stored", "AlreadyPresent", "Conflict", "MissingDispatch"],
    "ProviderDispatchState": [
        "Unavailable", "Missing", "AdmittedPending", "Succeeded", "Failed", "ReconciliationRequired",
    ],
}


@pytest.mark.parametrize("enum_name, members", ENUMS.items())
def test_members_numbers_and_python_face(native, enum_name, members):
    enum = getattr(native, enum_name)
    assert list(enum.__members__) == members
    for number, name in enumerate(members):
        member = getattr(enum, name)
        assert (member.name, member.value, int(member), hash(member)) == (name, number, number, number)
        assert member == enum(number) == enum(value=number)
        assert member != number
        assert str(member) == f"{enum_name}.{name}"
        assert repr(member) == f"<{enum_name}.{name}: {number}>"
        assert pickle.loads(pickle.dumps(member)) == member and copy.copy(member) == member
        assert not hasattr(native, name) or name in ENUMS  # members are not exported into the module
    with pytest.raises(TypeError):
        _ = getattr(enum, members[0]) < getattr(enum, members[-1])


def test_unnamed_numbers_and_range(native):
    unnamed = native.RuntimeTrustClass(7)
    assert unnamed.name == "???" and all(unnamed != m for m in native.RuntimeTrustClass.__members__.values())
    for bad in (256, -1):
        with pytest.raises(TypeError):
            native.RuntimeTrustClass(bad)


def test_same_names_in_two_enumerations_are_different_members(native):
    assert native.ContextArtifactPutResult.Stored != native.ProviderDispatchReceiptPutResult.Stored
    assert native.ContextStoreAppendResult.Conflict != native.ProviderDispatchOutcomePutResult.Conflict


def test_only_members_of_the_field_enumeration_are_assignable(native):
    data = native.ContextArtifactData()
    for bad in (1, None, native.ContextPlacement.AfterLatestUser):
        with pytest.raises(TypeError):
            data.kind = bad
    assert data.kind == native.ContextArtifactKind.DerivedContext
