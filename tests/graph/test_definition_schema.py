"""The exported schema and the compiler agree: what `compile` reads, the schema
admits, including the members the compiler reads null as absent; the examples of
docs/dsl.md validate. (tests/conftest.py checks every definition the suite compiles.)"""

import copy
import json
import pathlib
import re

import jsonschema
import pytest

import tovaline as tv
from engine_helpers import log_name, node_type

DSL_DOC = pathlib.Path(__file__).resolve().parents[2] / "docs" / "dsl.md"


def schema_errors(definition):
    return [e.message for e in jsonschema.Draft202012Validator(tv.export_schema()).iter_errors(definition)]


def compiler_reads(definition):
    """Whether the compiler reads the definition (graph diagnostics such as a missing entry aside)."""
    try:
        tv.validate(definition)
    except RuntimeError:
        return False
    return True


def docs_graph_examples():
    blocks = re.findall(r"```json\n(.*?)```", DSL_DOC.read_text(), re.S)
    examples = [json.loads(block) for block in blocks]
    return [example for example in examples if isinstance(example, dict) and "nodes" in example]


def register_names_an_example_assumes(definition):
    """An example may name node types, reducers and conditions its reader registers; stand-ins take their place."""
    schema = tv.export_schema()
    types = {variant["properties"]["type"]["const"] for variant in schema["$defs"]["node"]["oneOf"]}
    reducers = set(schema["$defs"]["channel"]["properties"]["reducer"]["enum"])
    conditions = set(schema["$defs"]["edge"]["oneOf"][2]["properties"]["condition"]["enum"])
    for node in definition["nodes"].values():
        if node["type"] not in types:
            tv.NodeFactory.register_type(node["type"], lambda name, config, ctx: None)
    for channel in (definition.get("channels") or {}).values():
        if channel and channel.get("reducer", "overwrite") not in reducers:
            tv.ReducerRegistry.register_reducer(channel["reducer"], lambda current, incoming: incoming)
    for edge in definition.get("edges") or []:
        if "condition" in edge and edge["condition"] not in conditions:
            tv.ConditionRegistry.register_condition(edge["condition"], lambda state: "")


def test_docs_examples_validate_against_the_exported_schema():
    examples = docs_graph_examples()
    assert len(examples) >= 2  # the shape example and the tool loop
    for example in examples:
        register_names_an_example_assumes(example)
        assert compiler_reads(example)
        assert schema_errors(example) == []


def base_definition():
    python_type = node_type(log_name)
    return {
        "schema_version": 1,
        "name": "nulls",
        "channels": {"log": {"reducer": "append", "default": []}, "messages": {"reducer": "append"}, "route": {}},
        "nodes": {
            "py": {"type": python_type, "config": {"any": 1}, "retry_policy": {"max_retries": 1}},
            "agent": {"type": "llm_call", "config": {"model": "m", "tools": False}},
            "classify": {"type": "intent_classifier", "config": {"labels": ["a", "b"], "channel": "route"}},
            "tools": {"type": "tool_dispatch", "config": {}},
            "sub": {"type": "subgraph", "config": {"graph": {"nodes": {"inner": {"type": python_type}},
                                                             "edges": [{"from": "__start__", "to": "inner"}]},
                                                   "max_steps": 5}},
        },
        "edges": [{"from": "__start__", "to": "py"}, {"from": "py", "to": "agent"}, {"from": "agent", "to": "classify"},
                  {"from": "classify", "to": "tools"}, {"from": "tools", "to": "sub"}, {"from": "sub", "to": "__end__"}],
        "interrupt_before": ["agent"],
        "interrupt_after": [],
        "retry_policy": {"max_retries": 0, "initial_delay_ms": 10},
    }


# (where null is put, whether the compiler reads it as absent)
NULLS = [
    (("schema_version",), True),
    (("channels",), True),
    (("channels", "route"), True),
    (("channels", "log", "default"), True),
    (("edges",), True),
    (("interrupt_before",), True),
    (("interrupt_after",), True),
    (("retry_policy", "max_retries"), True),
    (("nodes", "py", "retry_policy", "max_retries"), True),
    (("nodes", "py", "config"), True),
    (("nodes", "agent", "config"), True),
    (("nodes", "agent", "config", "model"), True),
    (("nodes", "agent", "config", "tools"), True),
    (("nodes", "classify", "config", "channel"), True),
    (("nodes", "tools", "config"), True),
    (("name",), False),
    (("nodes",), False),
    (("retry_policy",), False),
    (("channels", "log", "reducer"), False),
    (("nodes", "py", "type"), False),
    (("nodes", "py", "retry_policy"), False),
    (("nodes", "classify", "config"), False),
    (("nodes", "classify", "config", "labels"), False),
    (("nodes", "sub", "config"), False),
    (("nodes", "sub", "config", "max_steps"), False),
    (("edges", 0, "to"), False),
    (("interrupt_before", 0), False),
]


@pytest.mark.parametrize("path, read", NULLS, ids=[".".join(map(str, path)) for path, _ in NULLS])
def test_schema_and_compiler_agree_on_null(path, read):
    definition = base_definition()
    assert compiler_reads(definition) and schema_errors(definition) == []
    changed = copy.deepcopy(definition)
    target = changed
    for key in path[:-1]:
        target = target[key]
    target[path[-1]] = None
    assert compiler_reads(changed) is read
    assert (schema_errors(changed) == []) is read
