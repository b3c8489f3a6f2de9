"""Text fields of the records: a str without a UTF-8 form (a lone surrogate) is
refused with a TypeError naming the field; bytes are kept byte for byte; any
other type still fails overload resolution."""

import pytest

import tovaline as tv
from tovaline_engine import _tovaline as native

BAD = "ok\ud800"

SETTERS = [
    (lambda: tv.ToolCall(), "id"),
    (lambda: tv.ToolCall(), "arguments"),
    (lambda: tv.ChatMessage(), "role"),
    (lambda: tv.ChatMessage(), "content"),
    (lambda: tv.ChatMessage(), "tool_name"),
    (lambda: tv.ChatTool(), "description"),
    (lambda: tv.CompletionParams(), "model"),
    (lambda: tv.ChannelWrite("c", 1), "channel"),
    (lambda: tv.Send("n"), "target_node"),
    (lambda: tv.Command("n"), "goto_node"),
    (lambda: tv.RunConfig(), "thread_id"),
    (lambda: tv.NodeContext(), "instructions"),
    (lambda: native.Checkpoint(), "thread_id"),
    (lambda: native.PendingWrite(), "node_name"),
    (lambda: tv.RunMetadata(), "trace_id"),
    (lambda: tv.RunMetadata(), "run_id"),
    (lambda: tv.RunMetadata(), "owner_scope"),
    (lambda: tv.ToolExecutionPolicy(), "resource_key_template"),
    (lambda: native.StoreItem(), "key"),
]


@pytest.mark.parametrize("make, field", SETTERS)
def test_a_setter_names_the_field_and_keeps_the_old_value(make, field):
    record = make()
    before = getattr(record, field)
    with pytest.raises(TypeError) as raised:
        setattr(record, field, BAD)
    assert str(raised.value) == f"{type(record).__name__}.{field}: text is not valid UTF-8 (lone surrogate at index 2)"
    assert getattr(record, field) == before
    setattr(record, field, b"raw")
    assert getattr(record, field) == "raw"
    with pytest.raises(TypeError, match="incompatible function arguments"):
        setattr(record, field, 5)


# (constructor, field, a byte string it accepts; None where every value would reach a server)
@pytest.mark.parametrize(
    "construct, field, accepted",
    [
        (lambda text: tv.ToolCall(name=text), "ToolCall.name", b"raw"),
        (lambda text: tv.ChatMessage("user", text), "ChatMessage.content", b"raw"),
        (lambda text: tv.ChatMessage(tool_call_id=text), "ChatMessage.tool_call_id", b"raw"),
        (lambda text: tv.ChatTool(text), "ChatTool.name", b"raw"),
        (lambda text: tv.CompletionParams(model=text), "CompletionParams.model", b"raw"),
        (lambda text: tv.ChannelWrite(text, 1), "ChannelWrite.channel", b"raw"),
        (lambda text: tv.Send(text), "Send.target_node", b"raw"),
        (lambda text: tv.Command(text), "Command.goto_node", b"raw"),
        (lambda text: tv.RunConfig(thread_id=text), "RunConfig.thread_id", b"raw"),
        (lambda text: tv.RunMetadata(trace_id=text), "RunMetadata.trace_id", b"raw"),
        (lambda text: tv.RunMetadata(run_id=text), "RunMetadata.run_id", b"raw"),
        (lambda text: tv.RunMetadata(owner_scope=text), "RunMetadata.owner_scope", b"raw"),
        (lambda text: tv.OpenAIProvider(api_key=text), "OpenAIProvider.api_key", b"raw"),
        (lambda text: tv.OpenAIProvider(base_url=text), "OpenAIProvider.base_url", b"https://127.0.0.1:9/v1"),
        (lambda text: tv.OpenAIProvider(default_model=text), "OpenAIProvider.default_model", b"raw"),
        (lambda text: tv.SchemaProvider(text), "SchemaProvider.schema_path", b"openai"),
        (lambda text: tv.SchemaProvider("openai", api_key=text), "SchemaProvider.api_key", b"raw"),
        (lambda text: tv.SchemaProvider("openai", default_model=text), "SchemaProvider.default_model", b"raw"),
        (
            lambda text: tv.SchemaProvider("openai", base_url_override=text),
            "SchemaProvider.base_url_override",
            b"https://127.0.0.1:9/v1",
        ),
        (
            lambda text: tv.SchemaProvider("openai", auth_header_override=text),
            "SchemaProvider.auth_header_override",
            b"X-Key",
        ),
        (
            lambda text: tv.SchemaProvider("openai", auth_prefix_override=text),
            "SchemaProvider.auth_prefix_override",
            b"Token ",
        ),
        (lambda text: native.SqliteCheckpointStore(text), "SqliteCheckpointStore.db_path", b":memory:"),
        (lambda text: native.PostgresCheckpointStore(text), "PostgresCheckpointStore.conn_str", None),
    ],
)
def test_a_constructor_names_the_field(construct, field, accepted):
    with pytest.raises(TypeError) as raised:
        construct(BAD)
    assert str(raised.value) == f"{field}: text is not valid UTF-8 (lone surrogate at index 2)"
    if accepted is not None:
        construct(bytearray(accepted))
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        construct(5)


def test_context_records_keep_the_lone_surrogate_a_wrong_type():
    with pytest.raises(TypeError, match="incompatible function arguments"):
        native.RuntimeHistoryRecordData().feed_id = BAD
