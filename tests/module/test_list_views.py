"""Live views: record members seen as lists that write through, and element
objects that follow their position and never reach freed storage."""

import gc

import pytest


@pytest.fixture
def params(native):
    return native.CompletionParams(
        model="m",
        messages=[native.ChatMessage("system", "be brief"), native.ChatMessage("user", "hi")],
    )


def test_changes_through_views_reach_the_record(native, params):
    params.messages.append(native.ChatMessage("assistant", "hello"))
    assert len(params.messages) == 3
    params.messages[0].content = "be verbose"
    assert params.messages[0].content == "be verbose"
    params.messages[1].tool_calls.append(native.ToolCall("c1", "search"))
    assert [c.id for c in params.messages[1].tool_calls] == ["c1"]
    del params.messages[0]
    assert [m.role for m in params.messages] == ["user", "assistant"]


def test_a_list_assigned_to_a_record_is_copied(native, params):
    given = native.ChatMessageList([native.ChatMessage("user", "a")])
    params.messages = given
    given.append(native.ChatMessage("user", "b"))
    given[0].content = "changed"
    assert [m.content for m in params.messages] == ["a"]


def test_a_view_keeps_its_record_alive(native):
    def temporary_views():
        params = native.CompletionParams(messages=[native.ChatMessage("user", "hi")])
        message = params.messages[0]
        return params.messages, message, message.tool_calls

    messages, message, tool_calls = temporary_views()
    gc.collect()
    tool_calls.append(native.ToolCall("c"))
    assert message.content == "hi"
    assert len(messages) == 1 and messages[0].tool_calls[0].id == "c"


def test_element_objects_follow_their_position(native, params):
    second = params.messages[1]
    params.messages.insert(0, native.ChatMessage("user", "new first"))
    assert second.content == "be brief"  # position 1 now holds the old first message
    for i in range(200):  # many reallocations of the vector's storage
        params.messages.append(native.ChatMessage("user", str(i)))
    second.content = "rewritten"
    assert params.messages[1].content == "rewritten"


def detached(obj, read):
    with pytest.raises(IndexError, match="no longer exists"):
        read(obj)


@pytest.mark.parametrize(
    "shrink",
    [
        lambda p, native: p.messages.clear(),
        lambda p, native: p.messages.pop(),
        lambda p, native: p.messages.__delitem__(slice(1, None)),
        lambda p, native: setattr(p, "messages", []),
        lambda p, native: setattr(p, "messages", [native.ChatMessage()]),
    ],
    ids=["clear", "pop", "del-slice", "assign-empty", "assign-shorter"],
)
def test_element_objects_past_the_end_are_detached_and_never_crash(native, params, shrink):
    last = params.messages[1]
    last.tool_calls.append(native.ToolCall("c1"))
    calls = last.tool_calls
    call = calls[0]
    shrink(params, native)

    detached(last, lambda m: m.content)
    detached(last, lambda m: setattr(m, "content", "x"))
    detached(last, repr)
    detached(calls, len)
    detached(calls, lambda c: c.append(native.ToolCall()))
    detached(call, lambda c: c.id)
    # Passing a detached element where a record is expected fails too; nothing is added.
    before = len(params.messages)
    detached(last, params.messages.append)
    detached(last, lambda m: params.messages.extend([m]))
    assert len(params.messages) == before

    # The position coming back makes the element live again (it follows its position).
    while len(params.messages) < 2:
        params.messages.append(native.ChatMessage("user", "back"))
    assert last.content == params.messages[1].content


def test_kept_elements_survive_heavy_churn(native):
    params = native.CompletionParams()
    kept = []
    for round_ in range(50):
        params.messages.append(native.ChatMessage("user", f"r{round_}"))
        kept.append(params.messages[-1])
        kept.append(params.messages[0].tool_calls)
        if round_ % 7 == 6:
            params.messages.clear()
    for obj in kept:
        try:
            repr(obj) if not hasattr(obj, "append") else len(obj)
        except IndexError:
            pass
    gc.collect()


def test_completion_message_is_a_view_and_its_setter_copies(native):
    completion = native.ChatCompletion()
    completion.message.content = "hi"
    completion.message.tool_calls.append(native.ToolCall("c1"))
    assert completion.message.content == "hi"
    assert completion.message.tool_calls[0].id == "c1"

    call = completion.message.tool_calls[0]
    replacement = native.ChatMessage("assistant", "other")
    completion.message = replacement
    replacement.content = "changed later"
    assert completion.message.content == "other"
    detached(call, lambda c: c.id)  # the old message's tool calls are gone

    usage = native.ChatCompletion.Usage()
    completion.usage = usage
    usage.total_tokens = 9
    assert completion.usage.total_tokens == 0
    completion.usage.total_tokens = 5
    assert completion.usage.total_tokens == 5


def test_element_set_by_index_replaces_a_copy(native, params):
    element = params.messages[0]
    source = native.ChatMessage("user", "replacement")
    params.messages[0] = source
    source.content = "later"
    assert element.content == "replacement"
    params.messages[0] = params.messages[1]  # an element of the same list
    assert params.messages[0].content == "hi"



def test_a_change_re_points_the_views_of_the_changed_list_only(native):
    other = native.CompletionParams(messages=[native.ChatMessage("user", str(i)) for i in range(50)])
    unrelated = [other.messages[i] for i in range(50)] + [other.messages[0].tool_calls]
    params = native.CompletionParams(messages=[native.ChatMessage("user", "a")])
    first = params.messages[0]
    calls = first.tool_calls

    params.messages.append(native.ChatMessage("user", "b"))
    assert native._views_placed_by_last_refresh() == 2  # `first` and the tool-call list inside it
    calls.append(native.ToolCall("c1"))
    assert native._views_placed_by_last_refresh() == 0  # nothing was taken from that list
    params.messages = [native.ChatMessage("user", "z")]
    assert native._views_placed_by_last_refresh() == 3  # the messages list, `first`, `calls`
    assert first.content == "z" and len(calls) == 0
    assert [m.content for m in unrelated[:3]] == ["0", "1", "2"]
