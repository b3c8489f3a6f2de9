"""Chat records: constructors, defaults, conversions and representations."""

import pytest


def test_tool_call(native):
    assert (native.ToolCall().id, native.ToolCall().name, native.ToolCall().arguments) == ("", "", "")
    call = native.ToolCall("c1", "search", '{"q": 1}')
    assert (call.id, call.name, call.arguments) == ("c1", "search", '{"q": 1}')
    assert repr(call) == "<ToolCall id=c1 name=search>"
    assert repr(native.ToolCall()) == "<ToolCall id= name=>"


def test_chat_message_defaults_and_keyword_form(native):
    empty = native.ChatMessage()
    assert (empty.role, empty.content, empty.tool_call_id, empty.tool_name) == ("", "", "", "")
    assert len(empty.tool_calls) == 0 and empty.image_urls == []

    calls = native.ToolCallList([native.ToolCall("c1")])
    message = native.ChatMessage(
        role="tool", content="42", tool_calls=calls, tool_call_id="c1", tool_name="calc", image_urls=("a", "b")
    )
    calls.append(native.ToolCall("c2"))  # later changes to the argument do not reach the message
    assert [c.id for c in message.tool_calls] == ["c1"]
    assert (message.role, message.content, message.tool_call_id, message.tool_name) == ("tool", "42", "c1", "calc")
    assert message.image_urls == ["a", "b"]
    assert repr(native.ChatMessage("user", "line 1\nline 2")) == "<ChatMessage role=user content=line 1\nline 2>"


@pytest.mark.parametrize(
    "urls, expected",
    [
        (["a"], ["a"]),
        (("a", "b"), ["a", "b"]),
        ((u for u in ["g"]), ["g"]),
        ({"s"}, ["s"]),
        ({"k": 1}.keys(), ["k"]),
        (map(str.upper, ["m"]), ["M"]),
        (zip(["z"]), None),
    ],
)
def test_image_urls_accept_iterables_of_str(native, urls, expected):
    message = native.ChatMessage()
    if expected is None:
        with pytest.raises(TypeError):  # zip yields tuples, not str
            message.image_urls = urls
        return
    message.image_urls = urls
    assert message.image_urls == expected


@pytest.mark.parametrize("bad", ["abc", b"abc", None, [1]])
def test_image_urls_refuse_non_sequences_of_str(native, bad):
    message = native.ChatMessage(image_urls=["kept"])
    with pytest.raises(TypeError):
        message.image_urls = bad
    assert message.image_urls == ["kept"]


def test_image_urls_read_as_a_fresh_copy(native):
    message = native.ChatMessage()
    message.image_urls.append("lost")
    assert message.image_urls == []


def test_string_members_take_bytes_byte_for_byte(native):
    call = native.ToolCall()
    call.arguments = "h\u00e9".encode()
    assert call.arguments == "h\u00e9"
    call.name = bytearray(b"raw")
    assert call.name == "raw"
    call.id = b"\xff"
    with pytest.raises(UnicodeDecodeError):
        call.id
    with pytest.raises(TypeError):
        call.name = 3


def test_chat_tool_parameters_are_fresh_json_snapshots(native):
    assert native.ChatTool().parameters is None
    assert native.ChatTool("t").parameters == {}
    assert native.ChatTool("t", parameters=None).parameters is None
    tool = native.ChatTool("t", "d", {"type": "object", "properties": {"q": {"type": "string"}}})
    snapshot = tool.parameters
    snapshot["added"] = True
    snapshot["properties"]["q"]["type"] = "int"
    assert tool.parameters == {"type": "object", "properties": {"q": {"type": "string"}}}
    tool.parameters = [1, 2]
    assert tool.parameters == [1, 2]


def test_completion_params_defaults(native):
    for params in (native.CompletionParams(), native.CompletionParams(model="")):
        assert params.model == ""
        assert len(params.messages) == 0 and len(params.tools) == 0
        assert params.temperature == pytest.approx(0.699999988079071, abs=0)
        assert (params.max_tokens, params.timeout_seconds) == (-1, -1)


@pytest.mark.parametrize(
    "value, read",
    [(0.5, 0.5), (0.7, 0.699999988079071), (0.1, 0.10000000149011612), (1, 1.0)],
)
def test_temperature_is_stored_as_a_32_bit_float(native, value, read):
    params = native.CompletionParams()
    params.temperature = value
    assert params.temperature == read


@pytest.mark.parametrize("member", ["max_tokens", "timeout_seconds"])
def test_int32_members_refuse_what_does_not_fit(native, member):
    params = native.CompletionParams()
    for good in (2**31 - 1, -(2**31)):
        setattr(params, member, good)
        assert getattr(params, member) == good
    for bad in (2**31, -(2**31) - 1, 1.5, "3"):
        with pytest.raises(TypeError):
            setattr(params, member, bad)
    assert getattr(params, member) == -(2**31)
    with pytest.raises(TypeError):
        params.temperature = "hot"
    usage = native.ChatCompletion.Usage()
    with pytest.raises(TypeError):
        usage.prompt_tokens = 2**31


def test_completion_params_messages_and_tools_refuse_wrong_lists(native):
    params = native.CompletionParams(messages=[native.ChatMessage("user", "hi")], tools=[native.ChatTool("t")])
    for bad in ([{"role": "user"}], None, (native.ChatMessage(),)):
        with pytest.raises(TypeError):
            params.messages = bad
    with pytest.raises(TypeError):
        params.tools = [native.ChatMessage()]
    with pytest.raises(TypeError):
        native.CompletionParams(messages=[{"role": "user"}])
    assert len(params.messages) == 1 and len(params.tools) == 1


def test_chat_completion(native):
    completion = native.ChatCompletion()
    assert completion.stop_reason == "unknown"
    assert completion.message.content == ""
    assert (completion.usage.prompt_tokens, completion.usage.completion_tokens, completion.usage.total_tokens) == (0, 0, 0)
    completion.usage.prompt_tokens = 3  # counts are independent
    assert completion.usage.total_tokens == 0
    for bad in (None, 3):
        with pytest.raises(TypeError):
            completion.message = bad
        with pytest.raises(TypeError):
            completion.usage = bad
    with pytest.raises(TypeError):
        native.ChatCompletion(message=native.ChatMessage())


def test_usage_is_nested_only(native):
    assert not hasattr(native, "Usage")
    assert native.ChatCompletion.Usage.__qualname__ == "ChatCompletion.Usage"
    assert native.ChatCompletion.Usage.__doc__ == "Token usage statistics."


@pytest.mark.parametrize(
    "name, doc",
    [
        ("ToolCall", "A single tool invocation requested by the LLM."),
        ("ChatMessage", "A message in the conversation history."),
        ("ChatTool", "Tool definition metadata sent to the LLM."),
        ("CompletionParams", "Parameters for a sync LLM completion request."),
        ("ChatCompletion", "LLM completion response: message + token usage."),
    ],
)
def test_records_are_closed_and_documented(native, name, doc):
    cls = getattr(native, name)
    assert cls.__doc__ == doc
    with pytest.raises(AttributeError):
        cls().unknown_attribute = 1
    assert cls() != cls()


def test_records_are_registered_in_order(native):
    names = [n for n in vars(native) if n in {"ToolCall", "ChatMessage", "ChatTool", "CompletionParams", "ChatCompletion"}]
    assert names == ["ToolCall", "ChatMessage", "ChatTool", "CompletionParams", "ChatCompletion"]
