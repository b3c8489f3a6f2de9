"""Hook enumerations, the three definition records and HookDefinition."""

import pytest

import tovaline as tv

ENUMS = {
    "HookPhase": ["MessageAdmitted", "BeforeProviderRequest", "AfterProviderResponse", "BeforeToolExecution",
                  "AfterToolExecution", "CheckpointPublished", "BeforeTerminalPublication", "RunFailed", "RunCancelled"],
    "HookDelivery": ["BlockingMandatory", "DurableObservational"],
    "HookFailureMode": ["FailClosed", "Continue"],
    "HookIdempotency": ["Idempotent", "NonIdempotent"],
    "HookPredicateKind": ["True", "All", "Any", "Not", "Equals", "Exists"],
    "RuntimeEventField": ["Type", "OwnerScope", "RunId", "DataPointer"],
    "HookInputMapperKind": ["JsonPointer", "Template", "HostMapper"],
    "ToolEffectClass": ["Unknown", "ReadOnly", "ExternalRead", "WorkspaceWrite", "ExternalWrite"],
}


@pytest.mark.parametrize("name, members", ENUMS.items())
def test_enumerations_number_their_members_in_order(native, name, members):
    cls = getattr(native, name)
    assert list(cls.__members__) == members
    for number, member in enumerate(members):
        assert cls(number).name == member and int(cls(number)) == number
        assert not hasattr(native, member) or member in ENUMS or member == "True"


def test_enumeration_values_are_not_integers():
    assert tv.HookPhase(8) == tv.HookPhase.RunCancelled
    assert tv.HookPhase(9).name == "???"
    assert (tv.HookPhase.RunFailed == 7) is False and tv.HookPhase.RunFailed != 7
    with pytest.raises(TypeError):
        tv.HookPhase(256)
    with pytest.raises(TypeError):
        tv.HookPhase(1.0)


def test_records_start_with_their_defaults():
    data = tv.HookDefinitionData()
    assert (data.definition_id, data.target_id, data.priority) == ("", "", 0)
    assert data.phase == tv.HookPhase.MessageAdmitted and data.delivery == tv.HookDelivery.BlockingMandatory
    assert data.failure_mode == tv.HookFailureMode.FailClosed and data.idempotency == tv.HookIdempotency.Idempotent
    assert data.effect == tv.ToolEffectClass.ReadOnly and data.required_capabilities == set()
    p = data.predicate
    assert (p.kind, p.field, p.pointer, p.value, p.children) == (tv.HookPredicateKind(0), tv.RuntimeEventField.Type, "", None, [])
    m = data.input_mapper
    assert (m.kind, m.json_pointer, m.value_template, m.host_mapper_id) == (tv.HookInputMapperKind.JsonPointer, "", None, "")
    assert tv.HookDefinitionData() != tv.HookDefinitionData()


@pytest.mark.parametrize(
    "record, field, value",
    [
        ("HookDefinitionData", "phase", 1),
        ("HookDefinitionData", "priority", 4294967296),
        ("HookDefinitionData", "priority", -1),
        ("HookDefinitionData", "priority", 1.0),
        ("HookDefinitionData", "definition_id", None),
        ("HookDefinitionData", "target_id", 5),
        ("HookDefinitionData", "required_capabilities", ["a"]),
        ("HookDefinitionData", "required_capabilities", {"a", 1}),
        ("HookDefinitionData", "predicate", None),
        ("HookDefinitionData", "input_mapper", tv.HookPredicate()),
        ("HookPredicate", "kind", tv.RuntimeEventField.Type),
        ("HookPredicate", "children", "ab"),
        ("HookPredicate", "children", [tv.HookInputMapper()]),
    ],
)
def test_writes_of_the_wrong_type_are_refused_and_keep_the_field(record, field, value):
    obj = getattr(tv, record)()
    before = getattr(obj, field)
    with pytest.raises(TypeError):
        setattr(obj, field, value)
    assert getattr(obj, field) == before



@pytest.mark.parametrize("record", [tv.HookDefinitionData, tv.HookPredicate, tv.HookInputMapper],
                         ids=lambda cls: cls.__name__)
def test_property_signatures_name_the_record_self(record):
    accessors = [(name, accessor) for name, member in vars(record).items() if isinstance(member, property)
                 for accessor in (member.fget, member.fset)]
    assert len(accessors) >= 8
    shown = f"(self: {record.__module__}.{record.__qualname__}"
    assert [(name, a.__doc__.split(" -> ")[0]) for name, a in accessors if not a.__doc__.startswith(shown)] == []

def test_writes_that_are_accepted():
    data = tv.HookDefinitionData()
    data.priority = 4294967295
    assert data.priority == 4294967295
    data.priority = True
    assert data.priority == 1
    data.phase = tv.HookPhase(1)
    assert data.phase == tv.HookPhase.BeforeProviderRequest
    data.required_capabilities = frozenset({"b", "a"})
    assert data.required_capabilities == {"a", "b"}
    data.required_capabilities = {"x": 1}.keys()
    caps = data.required_capabilities
    caps.add("y")
    assert data.required_capabilities == {"x"}
    p = tv.HookPredicate()
    p.value = (1, 2)
    assert p.value == [1, 2]
    p.value = {1: "a"}
    assert p.value == {"1": "a"}
    p.value["1"] = "changed"
    assert p.value == {"1": "a"}
    with pytest.raises(AttributeError):
        p.unknown = 1


def test_nested_records_read_as_live_views_and_write_as_copies():
    data = tv.HookDefinitionData()
    data.predicate.kind = tv.HookPredicateKind.Any
    assert data.predicate.kind == tv.HookPredicateKind.Any

    written = tv.HookPredicate()
    data.predicate = written
    written.kind = tv.HookPredicateKind.Not
    assert data.predicate.kind == tv.HookPredicateKind(0)

    p = tv.HookPredicate()
    p.children.append(tv.HookPredicate())
    assert p.children == []
    a, b = tv.HookPredicate(), tv.HookPredicate()
    p.children = [a, b]
    a.kind = tv.HookPredicateKind.All
    assert [c.kind for c in p.children] == [tv.HookPredicateKind(0)] * 2
    first = p.children[0]
    first.kind = tv.HookPredicateKind.Exists
    assert p.children[0].kind == tv.HookPredicateKind.Exists
    del p
    assert first.kind == tv.HookPredicateKind.Exists  # the view keeps its owner alive


def test_a_child_view_never_reaches_released_storage():
    p = tv.HookPredicate()
    p.children = [tv.HookPredicate(), tv.HookPredicate()]
    second = p.children[1]
    p.children = []
    with pytest.raises(IndexError):
        second.kind = tv.HookPredicateKind.Any



def equals(value, *children):
    predicate = tv.HookPredicate()
    predicate.kind = tv.HookPredicateKind.Equals
    predicate.value = value
    predicate.children = list(children)
    return predicate


def tree(owner="record"):
    """A record (or a sealed definition's data view) whose predicate holds child
    "a" (with grandchild "a1") and child "b"."""
    data = tv.HookDefinitionData() if owner == "record" else tv.HookDefinition.create(tool_hook()).data
    data.predicate.children = [equals("a", equals("a1")), equals("b")]
    return data



# How the children a stale view came from get replaced, and the first child and
# grandchild the record holds afterwards.
REPLACE = {
    "children": (lambda owner: setattr(owner.predicate, "children", [equals("x", equals("x1"))]), ("x", "x1")),
    "predicate": (lambda owner: setattr(owner, "predicate", equals("root", equals("x", equals("x1")))), ("x", "x1")),
    "children of the child": (lambda owner: setattr(owner.predicate.children[0], "children", [equals("x1")]),
                              ("a", "x1")),
}
STALE = {"child": lambda predicate: predicate.children[0],
         "grandchild": lambda predicate: predicate.children[0].children[0]}


@pytest.mark.parametrize("owner", ["record", "definition data"])
@pytest.mark.parametrize("route, stale", [
    ("children", "child"), ("children", "grandchild"), ("predicate", "child"), ("predicate", "grandchild"),
    ("children of the child", "grandchild"),
])
def test_a_view_of_a_replaced_child_raises_and_never_writes_into_its_successor(owner, route, stale):
    record = tree(owner)
    predicate = record.predicate
    view = STALE[stale](predicate)
    replace, (child, grandchild) = REPLACE[route]
    replace(record)

    for use in (lambda v: v.value, lambda v: setattr(v, "value", "stale"), lambda v: setattr(v, "children", []),
                lambda v: setattr(v, "kind", tv.HookPredicateKind.Any), lambda v: v.children):
        with pytest.raises(IndexError, match="no longer exists"):
            use(view)
    assert (STALE["child"](record.predicate).value, STALE["grandchild"](record.predicate).value) == (child, grandchild)
    assert predicate.children[0].value == child  # the predicate's own view follows its record
    REPLACE["children"][0](record)  # a retired view never comes back, not even when its position does
    with pytest.raises(IndexError):
        view.value


def test_views_of_children_that_stay_in_place_stay_live():
    record = tree()
    first, second = record.predicate.children
    record.predicate.children[0].children = [equals("x1")]
    record.input_mapper = tv.HookInputMapper()
    first.value, second.value = "a2", "b2"
    assert [c.value for c in record.predicate.children] == ["a2", "b2"]

@pytest.mark.parametrize("build", ["through views", "from the bottom"])
def test_predicate_trees_nest_at_most_64_levels(build):
    # Copying, freeing and viewing a tree all recurse: a chain of views made
    # a 100,000-level tree in a blink, and freeing it overflowed the stack.
    root = tv.HookPredicate()
    if build == "through views":
        leaf = root
        for _ in range(64):
            leaf.children = [tv.HookPredicate()]
            leaf = leaf.children[0]
    else:
        for _ in range(64):
            parent = tv.HookPredicate()
            parent.children = [root]
            root = parent
        leaf = root
        while leaf.children:
            leaf = leaf.children[0]
    with pytest.raises(ValueError, match="at most 64 levels"):
        leaf.children = [tv.HookPredicate()]
    assert leaf.children == []
    deeper = tv.HookPredicate()
    with pytest.raises(ValueError, match="at most 64 levels"):
        deeper.children = [root]
    del leaf, root  # frees the whole chain of views


def tool_hook(definition_id="guard", target="guard", priority=0):
    data = tv.HookDefinitionData()
    data.definition_id = definition_id
    data.target_id = target
    data.priority = priority
    data.phase = tv.HookPhase.BeforeToolExecution
    data.required_capabilities = {"audit"}
    equals = tv.HookPredicate()
    equals.kind = tv.HookPredicateKind.Equals
    equals.field = tv.RuntimeEventField.DataPointer
    equals.pointer = "/tool"
    equals.value = "lookup"
    data.predicate.kind = tv.HookPredicateKind.All
    data.predicate.children = [equals]
    data.input_mapper.json_pointer = "/arguments"
    return data


def test_definitions_round_trip_through_their_canonical_text():
    data = tool_hook()
    definition = tv.HookDefinition.create(data)
    data.priority = 99
    assert definition.data.priority == 0
    text = definition.serialize_canonical()
    for form in (text, text.encode(), bytearray(text.encode())):
        back = tv.HookDefinition.parse(form)
        assert back.serialize_canonical() == text and back.id == "guard"
    assert back.data.predicate.children[0].value == "lookup"


def test_definition_members_refuse_wrong_arguments():
    with pytest.raises(TypeError):
        tv.HookDefinition()
    with pytest.raises(TypeError):
        tv.HookDefinition.create(None)
    with pytest.raises(TypeError):
        tv.HookDefinition.create(data=tool_hook())
    with pytest.raises(TypeError):
        tv.HookDefinition.parse(42)
    with pytest.raises(ValueError):
        tv.HookDefinition.parse("[" * 100000)
    with pytest.raises(ValueError):
        tv.HookDefinition.parse(tv.HookDefinition.create(tool_hook()).serialize_canonical().replace('"priority":0', '"priority":1'))


def test_the_data_view_edits_the_definition_and_keeps_it_alive():
    view = tv.HookDefinition.create(tool_hook()).data
    view.definition_id = "renamed"
    assert view.definition_id == "renamed"
    definition = tv.HookDefinition.create(tool_hook())
    definition.data.definition_id = "edited"
    assert definition.id == "edited"
    definition.data.predicate.kind = tv.HookPredicateKind.Not  # Not with one child: still valid
    assert tv.HookDefinition.parse(definition.serialize_canonical()).data.predicate.kind == tv.HookPredicateKind.Not
    definition.data.target_id = ""
    with pytest.raises(ValueError, match="target_id is empty"):
        definition.serialize_canonical()


def _set(path, value):
    def change(data):
        *owners, last = path.split(".")
        obj = data
        for name in owners:
            obj = getattr(obj, name)
        setattr(obj, last, value)

    return change


INVALID = [
    ("empty id", _set("definition_id", ""), "definition_id is empty"),
    ("empty target", _set("target_id", ""), "target_id is empty"),
    ("phase ???", _set("phase", tv.HookPhase(9)), "is not a HookPhase"),
    ("effect ???", _set("effect", tv.ToolEffectClass(9)), "is not a ToolEffectClass"),
    ("All without child", _set("predicate.children", []), "at least one child"),
    ("True with children", _set("predicate.kind", tv.HookPredicateKind(0)), "only All, Any and Not"),
    ("bad pointer", _set("input_mapper.json_pointer", "no-slash"), "is not a JSON pointer"),
    ("template and pointer", _set("input_mapper.kind", tv.HookInputMapperKind.Template), "only a value_template"),
    ("empty capability", _set("required_capabilities", {""}), "a required capability is empty"),
    ("id not UTF-8", _set("definition_id", b"\xff"), "not valid UTF-8"),
]


@pytest.mark.parametrize("change, message", [case[1:] for case in INVALID], ids=[case[0] for case in INVALID])
def test_invalid_definitions_raise_value_error(change, message):
    data = tool_hook()
    change(data)
    with pytest.raises(ValueError, match=message):
        tv.HookDefinition.create(data)


def test_predicates_nested_too_deeply_are_refused():
    data = tool_hook()
    predicate = tv.HookPredicate()
    for _ in range(40):
        outer = tv.HookPredicate()
        outer.kind = tv.HookPredicateKind.Not
        outer.children = [predicate]
        predicate = outer
    data.predicate = predicate
    with pytest.raises(ValueError, match="nested deeper"):
        tv.HookDefinition.create(data)
