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


@pytest.mark.parametrize(
    "construct, field",
    [
        (lambda text: tv.ToolCall(name=text), "ToolCall.name"),
        (lambda text: tv.ChatMessage("user", text), "ChatMessage.content"),
        (lambda text: tv.ChatMessage(tool_call_id=text), "ChatMessage.tool_call_id"),
        (lambda text: tv.ChatTool(text), "ChatTool.name"),
        (lambda text: tv.CompletionParams(model=text), "CompletionParams.model"),
        (lambda text: tv.ChannelWrite(text, 1), "ChannelWrite.channel"),
        (lambda text: tv.Send(text), "Send.target_node"),
        (lambda text: tv.Command(text), "Command.goto_node"),
        (lambda text: tv.RunConfig(thread_id=text), "RunConfig.thread_id"),
    ],
)
def test_a_constructor_names_the_field(construct, field):
    with pytest.raises(TypeError) as raised:
        construct(BAD)
    assert str(raised.value) == f"{field}: text is not valid UTF-8 (lone surrogate at index 2)"
    construct(bytearray(b"raw"))
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        construct(5)


def test_context_records_keep_the_lone_surrogate_a_wrong_type():
    with pytest.raises(TypeError, match="incompatible function arguments"):
        native.RuntimeHistoryRecordData().feed_id = BAD
