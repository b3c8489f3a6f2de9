"""ProgramRegistryBuilder and the ProgramRegistrySnapshot it seals."""

import gc
import os
import subprocess
import sys
import textwrap

import pytest

import tovaline as tv

DIGEST = "sha256:" + "d" * 64
SEALED = "ProgramRegistryBuilder is already sealed"


class Echo(tv.GraphNode):
    def __init__(self, name):
        self.name = name

    def run(self, input):
        return []

    def get_name(self):
        return self.name


@pytest.fixture(scope="module")
def registered(native):
    """A Python node type, reducer and condition, registered under names of this module."""
    native.NodeFactory.register_type("program_echo", lambda name, config, ctx: Echo("first:" + name))
    native.ReducerRegistry.register_reducer("program_sum", lambda current, incoming: (current or 0) + incoming)
    native.ConditionRegistry.register_condition("program_always_a", lambda state: "a")
    return native


def full_builder(native):
    return (native.ProgramRegistryBuilder()
            .add_registered_node("program_echo", "1.0.0", DIGEST, ["net", "clock"], ["writes"])
            .add_registered_reducer("program_sum", "1.0.0", DIGEST)
            .add_registered_condition("program_always_a", "1.0.0", DIGEST))


def entry(snapshot, group, name):
    return next(e for e in snapshot.manifest[group] if e["name"] == name)


def test_add_methods_chain_on_the_same_object(registered):
    builder = registered.ProgramRegistryBuilder()
    assert builder.add_registered_reducer("program_sum", "1.0.0", DIGEST) is builder
    assert builder.add_registered_condition(name="program_always_a", semantic_version="1.0.0",
                                            implementation_digest=DIGEST) is builder
    assert builder.add_registered_node("program_echo", "1.0.0", DIGEST) is builder
    assert isinstance(builder.build(), registered.ProgramRegistrySnapshot)


def test_build_seals_the_builder(registered):
    builder = registered.ProgramRegistryBuilder()
    empty = builder.build()
    assert empty.manifest == {"nodes": [], "reducers": [], "conditions": []}
    for call in (builder.build,
                 lambda: builder.add_registered_node("program_echo", "1.0.0", DIGEST),
                 lambda: builder.add_registered_reducer("program_sum", "1.0.0", DIGEST),
                 lambda: builder.add_registered_condition("program_always_a", "1.0.0", DIGEST)):
        with pytest.raises(RuntimeError, match=f"^{SEALED}$"):
            call()


def test_a_sealed_builder_still_reports_argument_errors_first(registered):
    builder = registered.ProgramRegistryBuilder()
    builder.build()
    with pytest.raises(TypeError):
        builder.add_registered_reducer("program_sum", "1.0.0")


def test_builders_are_independent(registered):
    one, two = registered.ProgramRegistryBuilder(), registered.ProgramRegistryBuilder()
    one.add_registered_reducer("program_sum", "1.0.0", DIGEST)
    one.build()
    snapshot = two.add_registered_condition("program_always_a", "1.0.0", DIGEST).build()
    assert [e["name"] for e in snapshot.manifest["conditions"]] == ["program_always_a"]
    assert snapshot.manifest["reducers"] == []


def test_manifests_keep_what_the_caller_gave(registered):
    snapshot = (registered.ProgramRegistryBuilder()
                .add_registered_node("program_echo", "1.0.0", DIGEST, ("b", "a", "b"), ["e2", "e1", "e2"],
                                     registered.ExecutionGuarantee.Unmanaged)
                .add_registered_reducer("program_sum", "2.0.0-rc.1", "any digest text")
                .build())
    node = entry(snapshot, "nodes", "program_echo")
    assert (node["capabilities"], node["effects"]) == (["b", "a", "b"], ["e2", "e1", "e2"])
    assert node["execution_guarantee"] == "Unmanaged"
    assert node["origin"] == "python-registered-executable"
    # A Python node type declares no schema or effects: an open object schema and no effects.
    assert (node["config_schema"], node["node_effects"]) == ({"type": "object"}, {})
    reducer = entry(snapshot, "reducers", "program_sum")
    assert (reducer["capabilities"], reducer["effects"], reducer["execution_guarantee"]) == ([], [], "Strict")
    assert (reducer["semantic_version"], reducer["implementation_digest"]) == ("2.0.0-rc.1", "any digest text")

    plain = registered.ProgramRegistryBuilder().add_registered_node("program_echo", "1.0.0", DIGEST).build()
    node = entry(plain, "nodes", "program_echo")
    assert (node["capabilities"], node["effects"], node["execution_guarantee"]) == ([], [], "Strict")


def test_declared_schema_and_effects_are_taken_when_they_are_objects(registered, internals):
    factory = registered.NodeFactory.instance()
    internals.register_native_type_with_info(factory, "program_declared", {"type": "object", "required": ["x"]}, [1])
    internals.register_native_type_with_info(factory, "program_effects", None, {"writes": ["db"]})
    snapshot = (registered.ProgramRegistryBuilder()
                .add_registered_node("program_declared", "1.0.0", DIGEST)
                .add_registered_node("program_effects", "1.0.0", DIGEST).build())
    declared = entry(snapshot, "nodes", "program_declared")
    assert (declared["config_schema"], declared["node_effects"]) == ({"type": "object", "required": ["x"]}, {})
    effects = entry(snapshot, "nodes", "program_effects")
    assert (effects["config_schema"], effects["node_effects"]) == ({"type": "object"}, {"writes": ["db"]})


def test_condition_spec_is_carried(registered):
    snapshot = registered.ProgramRegistryBuilder().add_registered_condition("route_channel", "1.0.0", DIGEST).build()
    assert entry(snapshot, "conditions", "route_channel")["condition_spec"] == {
        "description": "the string value of the route channel", "routes": [], "reads": ["route"]}
    plain = registered.ProgramRegistryBuilder().add_registered_condition("program_always_a", "1.0.0", DIGEST).build()
    assert entry(plain, "conditions", "program_always_a")["condition_spec"] is None


@pytest.mark.parametrize("call", [
    lambda b, n: b.add_registered_node("program_echo", "1.0.0", DIGEST, "ab"),
    lambda b, n: b.add_registered_node("program_echo", "1.0.0", DIGEST, b"ab"),
    lambda b, n: b.add_registered_node("program_echo", "1.0.0", DIGEST, [1]),
    lambda b, n: b.add_registered_node("program_echo", "1.0.0", DIGEST, [], [], 2),
    lambda b, n: b.add_registered_node("program_echo", "1.0.0", DIGEST, execution_guarantee=None),
    lambda b, n: b.add_registered_node("program_echo", "1.0.0"),
    lambda b, n: b.add_registered_reducer(None, "1.0.0", DIGEST),
    lambda b, n: b.add_registered_condition("program_always_a", "1.0.0", DIGEST, "extra"),
])
def test_argument_mismatches_are_type_errors_and_change_nothing(registered, call):
    builder = registered.ProgramRegistryBuilder()
    with pytest.raises(TypeError):
        call(builder, registered)
    assert builder.build().manifest == {"nodes": [], "reducers": [], "conditions": []}


@pytest.mark.parametrize("call, error, message", [
    (lambda b: b.add_registered_node("program_no_such_type", "1.0.0", DIGEST), RuntimeError, "unknown node type"),
    (lambda b: b.add_registered_reducer("program_no_such", "1.0.0", DIGEST), RuntimeError, "unknown reducer"),
    (lambda b: b.add_registered_condition("program_no_such", "1.0.0", DIGEST), RuntimeError, "unknown condition"),
    (lambda b: b.add_registered_reducer("program_sum", "1.0", DIGEST), ValueError, "semantic version"),
    (lambda b: b.add_registered_reducer("program_sum", "1.0.0", ""), ValueError, "digest is empty"),
    (lambda b: b.add_registered_node("program_echo", "1.0.0", DIGEST, [b"\xff"]), ValueError, "UTF-8"),
])
def test_engine_refusals_pass_through_and_keep_the_builder_open(registered, call, error, message):
    builder = registered.ProgramRegistryBuilder()
    with pytest.raises(error, match=message):
        call(builder)
    snapshot = builder.add_registered_reducer("program_sum", "1.0.0", DIGEST).build()
    assert [e["name"] for e in snapshot.manifest["reducers"]] == ["program_sum"]


def test_a_name_is_added_once_per_kind(registered):
    builder = full_builder(registered)
    with pytest.raises(ValueError, match="reducer 'program_sum' is added twice"):
        builder.add_registered_reducer("program_sum", "2.0.0", DIGEST)
    with pytest.raises(ValueError, match="node 'program_echo' is added twice"):
        builder.add_registered_node("program_echo", "1.0.0", DIGEST)
    # The same text naming another kind of executable is another entry.
    registered.ReducerRegistry.register_reducer("program_echo", lambda current, incoming: incoming)
    snapshot = builder.add_registered_reducer("program_echo", "1.0.0", DIGEST).build()
    assert sorted(e["name"] for e in snapshot.manifest["reducers"]) == ["program_echo", "program_sum"]


def test_snapshot_outlives_its_builder_and_resolves_by_name_when_used(registered, internals):
    snapshot = full_builder(registered).build()
    gc.collect()
    assert internals.snapshot_node_name(snapshot, "program_echo", "n1", {}) == "first:n1"
    assert internals.snapshot_reduce(snapshot, "program_sum", 2, 3) == 5
    # Re-registering a name reaches the snapshot: it calls what is registered when a node is made.
    registered.NodeFactory.register_type("program_echo", lambda name, config, ctx: Echo("second:" + name))
    try:
        assert internals.snapshot_node_name(snapshot, "program_echo", "n2", {}) == "second:n2"
    finally:
        registered.NodeFactory.register_type("program_echo", lambda name, config, ctx: Echo("first:" + name))


def test_snapshot_surface(registered):
    snapshot = full_builder(registered).build()
    first = snapshot.manifest
    first["nodes"].clear()
    assert snapshot.manifest != first and snapshot.manifest is not snapshot.manifest
    text = snapshot.serialize_canonical()
    assert f'"id":"{snapshot.fingerprint}"' in text and '"type":"program_registry_snapshot"' in text
    assert not hasattr(registered.ProgramRegistrySnapshot, "parse")
    with pytest.raises(TypeError):
        registered.ProgramRegistrySnapshot()
    for name in ("fingerprint", "manifest"):
        with pytest.raises(AttributeError):
            setattr(snapshot, name, None)


VARIANTS = {
    "base": lambda b: b.add_registered_node("program_echo", "1.0.0", DIGEST),
    "version": lambda b: b.add_registered_node("program_echo", "1.0.1", DIGEST),
    "digest": lambda b: b.add_registered_node("program_echo", "1.0.0", "sha256:" + "e" * 64),
    "capability": lambda b: b.add_registered_node("program_echo", "1.0.0", DIGEST, ["net"]),
    "capability order": lambda b: b.add_registered_node("program_echo", "1.0.0", DIGEST, ["b", "a"]),
    "duplicate capability": lambda b: b.add_registered_node("program_echo", "1.0.0", DIGEST, ["a", "a"]),
    "effect": lambda b: b.add_registered_node("program_echo", "1.0.0", DIGEST, [], ["writes"]),
    "guarantee": lambda b: b.add_registered_node("program_echo", "1.0.0", DIGEST, [], [],
                                                 tv.ExecutionGuarantee.Recorded),
    "reducer": lambda b: b.add_registered_node("program_echo", "1.0.0", DIGEST).add_registered_reducer(
        "program_sum", "1.0.0", DIGEST),
    "condition": lambda b: b.add_registered_node("program_echo", "1.0.0", DIGEST).add_registered_condition(
        "program_always_a", "1.0.0", DIGEST),
}


def variant_fingerprint(native, name):
    return VARIANTS[name](native.ProgramRegistryBuilder()).build().fingerprint


def test_fingerprint_changes_with_anything_sealed(registered):
    fingerprints = {name: variant_fingerprint(registered, name) for name in VARIANTS}
    assert len(set(fingerprints.values())) == len(VARIANTS), fingerprints
    assert variant_fingerprint(registered, "condition") == fingerprints["condition"]


def test_fingerprint_is_the_same_in_another_process(registered):
    script = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        import tovaline as tv
        import test_registry_builder as t
        tv.NodeFactory.register_type("program_echo", lambda name, config, ctx: t.Echo(name))
        tv.ReducerRegistry.register_reducer("program_sum", lambda current, incoming: incoming)
        tv.ConditionRegistry.register_condition("program_always_a", lambda state: "a")
        print(t.full_builder(tv).build().fingerprint)
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60, check=True)
    assert out.stdout.strip() == full_builder(registered).build().fingerprint
