"""Names the user chose appear whole and printable in engine messages: a NUL no
longer cuts the message, a control character no longer garbles it."""

import pytest

import tovaline as tv
from tovaline_engine import _tovaline as native

from engine_helpers import chain, compile_graph, node_type

NAMES = [
    ("a\0b", "a\\x00b"),
    ("line\nbreak\t", "line\\x0abreak\\x09"),
    ("\x1b[31mred\x7f", "\\x1b[31mred\\x7f"),
    ("c1\x85", "c1\\xc2\\x85"),
    ("café 日本", "café 日本"),
]


def compile_with_node_named(name):
    compile_graph({"nodes": {name: {"type": "no_such_type"}}})


def compile_with_node_type(name):
    compile_graph({"nodes": {"x": {"type": name}}})


def compile_with_reserved_channel(name):
    compile_graph({"channels": {"__" + name: {}}, "nodes": {}})


def compile_with_edge_to(name):
    compile_graph({"nodes": {}, "edges": [{"from": "__start__", "to": name}]})


def stored_engine():
    return tv.GraphEngine.compile(chain("a"), tv.NodeContext(), native.InMemoryCheckpointStore())


def resume_thread(name):
    stored_engine().resume(name, "answer")


def fork_thread(name):
    stored_engine().fork(name, "new")


def update_unknown_channel(name):
    engine = stored_engine()
    engine.run(tv.RunConfig(thread_id="t"))
    engine.update_state("t", {name: 1})


def node_writes_unknown_channel(name):
    writer = node_type(lambda node, input: [tv.ChannelWrite(name, 1)])
    compile_graph(chain(name, node=writer)).run(tv.RunConfig(thread_id="t"))


def condition_returns(name):
    condition = f"returns_{len(name)}_{ord(name[0])}"
    tv.ConditionRegistry.register_condition(condition, lambda state: name)
    definition = chain("a")
    definition["edges"] = [
        {"from": "__start__", "to": "a"},
        {"from": "a", "condition": condition, "routes": {"done": "__end__"}},
    ]
    compile_graph(definition).run(tv.RunConfig(thread_id="t"))


def save_without_checkpoint_id(name):
    checkpoint = native.Checkpoint()
    checkpoint.thread_id = name
    native.SqliteCheckpointStore(":memory:").save(checkpoint)


SCENARIOS = [
    (compile_with_node_named, RuntimeError, "graph definition: $.nodes.{}.type: unknown node type 'no_such_type'"),
    (compile_with_node_type, RuntimeError, "graph definition: $.nodes.x.type: unknown node type '{}'"),
    (compile_with_reserved_channel, RuntimeError, "$.channels.__{0}: '__{0}' is a reserved channel name"),
    (compile_with_edge_to, RuntimeError, "E3 $.edges[0].to: edge target '{}' is not a node of the graph"),
    (resume_thread, RuntimeError, "resume: thread '{}' has no checkpoint to resume"),
    (fork_thread, RuntimeError, "fork: thread '{}' has no checkpoint"),
    (update_unknown_channel, ValueError, "update_state: '{}' is not a channel of the graph"),
    (node_writes_unknown_channel, RuntimeError, "node '{0}' wrote to '{0}', which is not a channel of the graph"),
    (condition_returns, RuntimeError, "returned '{}', which is not one of its routes ('done')"),
    (save_without_checkpoint_id, ValueError, "save: checkpoint id is empty (thread '{}')"),
]


@pytest.mark.parametrize("name, printable", NAMES)
@pytest.mark.parametrize("scenario, error, message", SCENARIOS, ids=[s[0].__name__ for s in SCENARIOS])
def test_messages_quote_names_whole_and_printable(scenario, error, message, name, printable):
    with pytest.raises(error) as raised:
        scenario(name)
    assert message.format(printable) in str(raised.value)


def test_node_failure_keeps_the_exact_node_name():
    name = "a\0b\n"

    def fail(node, input):
        raise KeyError("boom")

    with pytest.raises(KeyError) as raised:
        compile_graph(chain(name, node=node_type(fail))).run(tv.RunConfig(thread_id="t"))
    assert raised.value.node_name == name


def test_stores_refuse_a_nul_where_the_library_would_read_a_shorter_string(tmp_path):
    path = str(tmp_path / "x\0y.db")
    with pytest.raises(ValueError) as raised:
        native.SqliteCheckpointStore(path)
    assert str(raised.value).endswith(f"the path '{path.replace(chr(0), '\\x00')}' contains a NUL character")
    assert list(tmp_path.iterdir()) == []  # nothing opened at the shorter path
    with pytest.raises(ValueError, match="the connection string contains a NUL character"):
        native.PostgresCheckpointStore("host=127.0.0.1\0 port=1")
