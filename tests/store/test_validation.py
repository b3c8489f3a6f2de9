"""validate(): defects of a graph definition reported as data."""

import copy
import gc
import weakref

import pytest

import tovaline as tv

NODE_TYPE = "validation_probe"


class ProbeNode(tv.GraphNode):
    made = []  # weak references to every node a factory made

    def run(self, input):
        return None

    def get_name(self):
        return self.name


@pytest.fixture(scope="module", autouse=True)
def probe_type(native):
    def factory(name, config, ctx):
        node = ProbeNode(name, config, ctx)
        ProbeNode.made.append(weakref.ref(node))
        return node

    native.NodeFactory.register_type(NODE_TYPE, factory)


def graph(**members):
    """A clean two-node chain, with `members` replacing or adding top-level members."""
    definition = {
        "nodes": {"a": {"type": NODE_TYPE}, "b": {"type": NODE_TYPE}},
        "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "b"}, {"from": "b", "to": "__end__"}],
    }
    definition.update(members)
    return definition


NODES3 = {"a": {"type": NODE_TYPE}, "b": {"type": NODE_TYPE}, "c": {"type": NODE_TYPE}}
START_A = {"from": "__start__", "to": "a"}


@pytest.mark.parametrize(
    "definition, code, severity, path, witness",
    [
        pytest.param(
            graph(edges=[START_A, {"from": "a", "to": "ghost"}]),
            "E3", "error", "$.edges[1].to", {"from": "a", "to": "ghost"},
            id="dangling_edge_target",
        ),
        pytest.param(
            graph(edges=[START_A, {"from": "ghost", "to": "b"}, {"from": "a", "to": "b"}]),
            "E3", "error", "$.edges[1].from", {"from": "ghost", "to": "b"},
            id="dangling_edge_source",
        ),
        pytest.param(
            graph(
                channels={"route": {}},
                edges=[START_A, {"from": "a", "condition": "route_channel", "routes": {"x": "b", "y": "nowhere"}}],
            ),
            "E3", "error", "$.edges[1].routes.y",
            {"from": "a", "condition": "route_channel", "routes": {"x": "b", "y": "nowhere"}},
            id="unknown_route_target",
        ),
        pytest.param(
            graph(edges=[START_A, {"from": "a", "to": "__end__"}]),
            "E4", "warning", "$.nodes.b", "b",
            id="unreachable_node",
        ),
        pytest.param(
            graph(edges=[{"from": "a", "to": "b"}]),
            "E5", "error", "$.edges", [{"from": "a", "to": "b"}],
            id="missing_entry",
        ),
        pytest.param(
            graph(edges=[START_A, {"from": ["__start__", "a"], "to": "b"}, {"from": "b", "to": "__end__"}]),
            "E6", "error", "$.edges[1].from[0]", {"from": ["__start__", "a"], "to": "b"},
            id="dead_barrier_waiting_for_start",
        ),
        pytest.param(
            graph(edges=[START_A, {"from": [], "to": "b"}, {"from": "a", "to": "__end__"}]),
            "E6", "error", "$.edges[1].from", {"from": [], "to": "b"},
            id="dead_barrier_without_sources",
        ),
        pytest.param(
            {
                "nodes": NODES3,
                "edges": [START_A, {"from": ["a", "c"], "to": "b"}, {"from": "b", "to": "__end__"}],
            },
            "E6", "warning", "$.edges[1].from[1]", {"from": ["a", "c"], "to": "b"},
            id="barrier_waiting_for_unreachable_node",
        ),
        pytest.param(
            graph(edges=[START_A, {"from": ["a", "a"], "to": "b"}, {"from": "b", "to": "__end__"}]),
            "E6", "error", "$.edges[1].from", {"from": ["a", "a"], "to": "b"},
            id="dead_barrier_repeated_source",
        ),
        pytest.param(
            graph(interrupt_before=["a", "ghost"]),
            "E7", "error", "$.interrupt_before[1]", "ghost",
            id="interrupt_names_no_node",
        ),
        pytest.param(
            graph(
                channels={"route": {}},
                edges=[START_A, {"from": "a", "condition": "route_channel", "routes": {}}],
            ),
            "E8", "error", "$.edges[1].routes", {"from": "a", "condition": "route_channel", "routes": {}},
            id="conditional_edge_without_routes",
        ),
        pytest.param(
            graph(edges=[START_A, {"from": "a", "to": "b"}, {"from": "b", "to": "a"}]),
            "E9", "warning", "$.nodes.a", "a",
            id="no_path_to_end",
        ),
        pytest.param(
            graph(channels={"log": {"reducer": "append", "default": 3}}),
            "E10", "error", "$.channels.log.default", {"reducer": "append", "default": 3},
            id="default_unfit_for_reducer",
        ),
        pytest.param(
            graph(edges=[START_A, {"from": "a", "to": "b"}, {"from": "b", "to": "__start__"}]),
            "E11", "error", "$.edges[2].to", {"from": "b", "to": "__start__"},
            id="edge_into_start",
        ),
    ],
)
def test_defects_are_reported_as_data(native, definition, code, severity, path, witness):
    report = native.validate(definition)
    found = [(d.code, d.severity, d.path, d.witness) for d in report.diagnostics]
    assert (code, severity, path, witness) in found, found
    diagnostic = next(d for d in report.diagnostics if (d.code, d.path) == (code, path))
    assert repr(diagnostic) == f"<{severity} {code} {path}: {diagnostic.message}>"
    assert diagnostic.message
    if severity == "error":
        assert report.has_errors() and not report


@pytest.mark.parametrize("default, kind", [({}, "an object"), (3, "a number"), ("log", "a string")])
def test_an_unfit_default_is_named_with_its_article(native, default, kind):
    report = native.validate(graph(channels={"log": {"reducer": "append", "default": default}}))
    messages = [d.message for d in report.diagnostics if d.code == "E10"]
    assert messages == [f"channel 'log' appends, but its default is {kind}, not a list"]


def test_clean_graph(native):
    report = native.validate(definition=graph())
    assert report.diagnostics == [] and report.errors() == [] and report.warnings() == []
    assert not report.has_errors() and bool(report) is True
    assert report.summary() == ""


def test_warnings_only_report_is_truthy(native):
    report = native.validate(graph(edges=[START_A, {"from": "a", "to": "__end__"}]))
    assert [d.code for d in report.diagnostics] == ["E4"]
    assert not report.has_errors() and bool(report) is True
    assert report.errors() == []
    assert [d.code for d in report.warnings()] == ["E4"]


def test_errors_make_the_report_falsy_and_summarised(native):
    report = native.validate(graph(edges=[START_A, {"from": "a", "to": "ghost"}]))
    assert report.has_errors() and not report
    assert [d.code for d in report.errors()] == ["E3"]
    summary = report.summary()
    assert "E3" in summary and "$.edges[1].to" in summary and "ghost" in summary


def test_diagnostics_keep_their_report_alive_and_errors_are_copies(native):
    report = native.validate(graph(edges=[START_A, {"from": "a", "to": "ghost"}]))
    view = report.diagnostics[0]
    copied = report.errors()[0]
    report_ref = weakref.ref(report)
    del report
    gc.collect()
    assert report_ref() is not None  # kept by the view
    assert (view.code, view.path) == ("E3", "$.edges[1].to")
    del view
    gc.collect()
    assert report_ref() is None
    assert (copied.code, copied.witness) == ("E3", {"from": "a", "to": "ghost"})


def test_witness_is_fresh_on_every_read(native):
    diagnostic = native.validate(graph(edges=[START_A, {"from": "a", "to": "ghost"}])).errors()[0]
    witness = diagnostic.witness
    witness["to"] = "changed"
    assert diagnostic.witness == {"from": "a", "to": "ghost"}
    assert diagnostic.witness is not diagnostic.witness


@pytest.mark.parametrize("cls", ["Diagnostic", "ValidationReport"])
def test_records_cannot_be_built_from_python(native, cls):
    with pytest.raises(TypeError):
        getattr(native, cls)()


def test_python_nodes_are_made_and_released_by_validate(native):
    ProbeNode.made.clear()
    native.validate(graph())
    assert len(ProbeNode.made) == 2
    assert all(ref() is None for ref in ProbeNode.made)


def test_unreadable_definitions_raise_like_compile(native):
    for definition in [[], {"nodes": {"a": {"type": "no_such_type"}}}, {"nodes": {}, "bogus": 1}]:
        with pytest.raises(RuntimeError, match="graph definition"):
            native.validate(definition)


def test_compile_refuses_a_graph_with_errors_naming_them(native):
    with pytest.raises(RuntimeError, match=r"E3.*ghost"):
        native.GraphEngine.compile(graph(edges=[START_A, {"from": "a", "to": "ghost"}]), native.NodeContext())


def test_topology_schema_version(native):
    assert native.TOPOLOGY_SCHEMA_VERSION == 1 and type(native.TOPOLOGY_SCHEMA_VERSION) is int


# upgrade_topology ---------------------------------------------------------------

LEGACY = {
    "schema_version": 0,
    "description": "triage, first draft",
    "entry_point": "a",
    "finish_point": "b",
    "channels": [{"name": "log", "reducer": "append", "type": "list"}, "route"],
    "nodes": [
        {"name": "a", "type": NODE_TYPE, "label": "first", "retry_policy": {"max_retries": 1, "retry_on": ["E"]}},
        {"name": "b", "type": NODE_TYPE},
    ],
    "edges": [{"source": "a", "target": "b", "weight": 0.5}],
}


def test_upgrade_leaves_its_argument_alone_and_compiles(native):
    legacy = copy.deepcopy(LEGACY)
    upgraded = native.upgrade_topology(legacy)
    assert legacy == LEGACY
    assert upgraded["schema_version"] == native.TOPOLOGY_SCHEMA_VERSION
    assert upgraded["nodes"]["a"]["type"] == NODE_TYPE
    assert upgraded["edges"] == [
        {"from": "__start__", "to": "a"},
        {"from": "a", "to": "b", "x-upgraded-weight": 0.5},
        {"from": "b", "to": "__end__"},
    ]
    report = native.validate(upgraded)
    assert report.diagnostics == []


def test_upgrade_is_idempotent(native):
    once = native.upgrade_topology(LEGACY)
    assert native.upgrade_topology(once) == once
    current = graph()
    assert native.upgrade_topology(current) == current
    assert native.upgrade_topology(current) is not current


@pytest.mark.parametrize(
    "where, legacy_field, value",
    [
        ((), "description", "triage, first draft"),
        ((), "entry_point", "a"),
        ((), "finish_point", "b"),
        (("channels", "log"), "type", "list"),
        (("nodes", "a"), "label", "first"),
        (("nodes", "a", "retry_policy"), "retry_on", ["E"]),
        (("edges", 1), "weight", 0.5),
    ],
)
def test_upgrade_keeps_every_legacy_field_as_an_annotation(native, where, legacy_field, value):
    upgraded = native.upgrade_topology(LEGACY)
    for step in where:
        upgraded = upgraded[step]
    assert upgraded[f"x-upgraded-{legacy_field}"] == value
    assert legacy_field not in upgraded


def test_upgrade_refuses_what_it_cannot_read_losslessly(native):
    with pytest.raises(RuntimeError, match=r"\$\.schema_version: unsupported schema version 2"):
        native.upgrade_topology({"schema_version": 2, "nodes": {}})
    with pytest.raises(RuntimeError, match=r"\$\.nodes\[1\]: node 'a' is listed twice"):
        native.upgrade_topology(definition={"nodes": [{"name": "a"}, {"name": "a"}]})


MODEL_GRAPH = {
    "channels": {"messages": {"reducer": "append", "default": []}, "route": {}},
    "nodes": {"agent": {"type": "llm_call"},
              "triage": {"type": "intent_classifier", "config": {"labels": ["help", "bye"]}},
              "sub": {"type": "subgraph", "config": {"graph": {
                  "channels": {"messages": {"reducer": "append", "default": []}},
                  "nodes": {"inner": {"type": "llm_call"}},
                  "edges": [{"from": "__start__", "to": "inner"}, {"from": "inner", "to": "__end__"}]}}}},
    "edges": [{"from": "__start__", "to": "triage"}, {"from": "triage", "to": "agent"},
              {"from": "agent", "to": "sub"}, {"from": "sub", "to": "__end__"}],
}


def test_model_nodes_validate_without_a_provider_which_only_compile_requires(native):
    report = native.validate(MODEL_GRAPH)
    assert report and report.diagnostics == []
    broken = copy.deepcopy(MODEL_GRAPH)
    broken["nodes"]["triage"]["config"] = {}
    with pytest.raises(RuntimeError, match='config needs "labels"'):
        native.validate(broken)
    with pytest.raises(RuntimeError, match="the node context has no provider"):
        native.GraphEngine.compile(MODEL_GRAPH, native.NodeContext())
