"""The a2a records as Python sees them: defaults, representations, live list views."""

import gc
import subprocess
import sys
import textwrap

import pytest


def test_submodule_is_registered_with_its_docstring(native, a2a):
    assert native.a2a is a2a
    assert a2a.__name__ == "tovaline_engine._tovaline.a2a"
    assert a2a.__doc__.startswith(
        "Agent-to-Agent protocol \u2014 call remote agents via JSON-RPC over Streamable HTTP. "
        "AgentCard discovery, message/send, tasks/get, tasks/cancel. Spec: ")
    for name in ("TaskState", "Role", "Part", "Message", "Task", "AgentCard", "A2AClient"):
        assert getattr(a2a, name).__module__ == "tovaline_engine._tovaline.a2a"


@pytest.mark.parametrize("name, number, wire", [
    ("Submitted", 0, "submitted"), ("Working", 1, "working"), ("InputRequired", 2, "input-required"),
    ("Completed", 3, "completed"), ("Canceled", 4, "canceled"), ("Failed", 5, "failed"),
    ("Rejected", 6, "rejected"), ("AuthRequired", 7, "auth-required"), ("Unknown", 8, "unknown"),
])
def test_task_states_convert_to_their_number(a2a, name, number, wire):
    state = getattr(a2a.TaskState, name)
    assert int(state) == number and state == state
    assert not hasattr(a2a, name)  # values are not exported into the submodule


def test_roles_are_plain_enums(a2a):
    assert int(a2a.Role.User) == 0 and int(a2a.Role.Agent) == 1
    with pytest.raises(TypeError):
        a2a.Role.User < a2a.Role.Agent


def test_new_records_hold_their_defaults(a2a):
    part, message, task, card = a2a.Part(), a2a.Message(), a2a.Task(), a2a.AgentCard()
    assert (part.kind, part.text) == ("", "")
    assert message.role == a2a.Role.User and message.parts == []
    assert (message.message_id, message.task_id, message.context_id) == ("", "", "")
    assert task.state == a2a.TaskState.Submitted and task.history == [] and task.id == ""
    assert card.preferred_transport == "JSONRPC" and not card.streaming and not card.push_notifications
    assert (card.name, card.url, card.skills, card.default_input_modes) == ("", "", [], [])


@pytest.mark.parametrize("kind, text, shown", [
    ("", "", "<a2a.Part kind=>"),
    ("text", "hi", '<a2a.Part kind=text text="hi">'),
    ("text", 'say "x"', '<a2a.Part kind=text text="say "x"">'),
    ("text", "a" * 40, '<a2a.Part kind=text text="' + "a" * 40 + '">'),
    ("text", "a" * 41, '<a2a.Part kind=text text="' + "a" * 40 + '\u2026">'),
    # 39 ASCII bytes, then a two-byte character across the 40-byte cut.
    ("text", "a" * 39 + "\u00e9" + "b", '<a2a.Part kind=text text="' + "a" * 39 + '\u2026">'),
    ("Text", "hidden", "<a2a.Part kind=Text>"),
    ("data", "hidden", "<a2a.Part kind=data>"),
])
def test_part_repr(a2a, kind, text, shown):
    part = a2a.Part()
    part.kind, part.text = kind, text
    assert repr(part) == shown


def test_text_part_builds_a_text_fragment(a2a):
    part = a2a.Part.text_part("hello")
    assert (part.kind, part.text) == ("text", "hello")
    with pytest.raises(TypeError):
        a2a.Part.text_part(3)


def test_task_and_card_reprs(a2a):
    task = a2a.Task()
    assert repr(task) == "<a2a.Task id= state=submitted>"
    task.id = "t-1"
    assert repr(task) == "<a2a.Task id=t-1 state=submitted>"
    assert repr(a2a.AgentCard()) == "<a2a.AgentCard name= url= skills=[0]>"
    assert repr(a2a.Message()).startswith("<tovaline_engine._tovaline.a2a.Message object at")


def test_optional_ids_clear_on_empty_text(a2a):
    message = a2a.Message()
    message.task_id = "abc"
    message.context_id = b"ctx"
    assert (message.task_id, message.context_id) == ("abc", "ctx")
    message.task_id = ""
    assert message.task_id == ""


@pytest.mark.parametrize("setter", [
    lambda a2a, m: setattr(m, "role", 1),
    lambda a2a, m: setattr(m, "role", a2a.TaskState.Working),
    lambda a2a, m: setattr(m, "message_id", 5),
    lambda a2a, m: setattr(m, "parts", "text"),
    lambda a2a, m: setattr(m, "parts", [a2a.Part(), a2a.Message()]),
    lambda a2a, m: setattr(m, "parts", None),
])
def test_wrong_types_are_refused_and_leave_the_record_alone(a2a, setter):
    message = a2a.Message()
    message.parts = [a2a.Part.text_part("kept")]
    with pytest.raises(TypeError):
        setter(a2a, message)
    assert message.role == a2a.Role.User and [p.text for p in message.parts] == ["kept"]


@pytest.mark.parametrize("record, name, value", [
    ("Task", "state", None), ("AgentCard", "name", "x"), ("AgentCard", "skills", []),
    ("AgentCard", "streaming", True),
])
def test_read_only_properties(a2a, record, name, value):
    with pytest.raises(AttributeError):
        setattr(getattr(a2a, record)(), name, value)


def test_text_set_from_bytes_that_are_not_utf8_fails_to_read(a2a):
    part = a2a.Part()
    part.kind = "text"
    part.text = b"\xff\xfe"
    with pytest.raises(UnicodeDecodeError):
        part.text
    with pytest.raises(UnicodeDecodeError):
        repr(part)


def test_parts_list_is_new_but_its_elements_are_live(a2a):
    message = a2a.Message()
    first = a2a.Part.text_part("one")
    message.parts = (first,)
    first.text = "changed afterwards"  # a copy was stored
    parts = message.parts
    parts.append(a2a.Part.text_part("two"))  # the list read is a new list
    assert [p.text for p in message.parts] == ["one"]
    parts[0].text = "through the view"
    assert message.parts[0].text == "through the view"
    assert message.parts is not message.parts


def test_history_views_reach_the_parts_of_their_messages(a2a):
    task = a2a.Task()
    message = a2a.Message()
    message.parts = [a2a.Part.text_part("hi")]
    task.history = [message, message]
    part_view = task.history[1].parts[0]
    part_view.text = "edited"
    assert [m.parts[0].text for m in task.history] == ["hi", "edited"]


def test_a_view_keeps_its_record_alive(a2a):
    message = a2a.Message()
    message.parts = [a2a.Part.text_part("survives")]
    view = message.parts[0]
    del message
    gc.collect()
    assert view.text == "survives"


@pytest.mark.parametrize("change", [
    lambda a2a, task: setattr(task, "history", []),
    lambda a2a, task: setattr(task, "history", [a2a.Message()]),
    lambda a2a, task: setattr(task.history[0], "parts", []),
])
def test_views_never_reach_storage_a_later_write_released(a2a, change):
    task = a2a.Task()
    message = a2a.Message()
    message.parts = [a2a.Part.text_part("x" * 1000)] * 3
    task.history = [message] * 4
    stale_message = task.history[3]
    stale_part = task.history[0].parts[2]
    change(a2a, task)
    # Either the element now at that place or an IndexError: never freed memory.
    for read in (lambda: stale_part.text, lambda: stale_message.parts, lambda: repr(stale_part)):
        try:
            read()
        except IndexError:
            pass
    task.history = task.history  # assigning a record's own views copies them first
    assert all(isinstance(m, a2a.Message) for m in task.history)


# Iterables that are no sequence (those pybind11 takes for a list), mostly of
# objects that nothing but the iterable holds: read once, in order, like a list.
# Runs in a process of its own: converting them once read freed memory.
FROM_ITERABLES = textwrap.dedent("""
    from tovaline_engine._tovaline import a2a

    def message(text):
        made = a2a.Message()
        made.parts = [a2a.Part.text_part(text)]
        return made

    iterables = {
        "generator": lambda make, texts: (make(t) for t in texts),
        "map": lambda make, texts: map(make, texts),
        "dict values": lambda make, texts: {i: make(t) for i, t in enumerate(texts)}.values(),
    }
    for kind, given in iterables.items():
        m = a2a.Message()
        m.parts = given(a2a.Part.text_part, ["one", "two" * 50, "three"])
        task = a2a.Task()
        task.history = given(message, ["a", "b" * 50])
        print(kind, [p.text for p in m.parts], [h.parts[0].text for h in task.history])
""")


def test_list_properties_take_any_iterable_of_their_elements():
    done = subprocess.run([sys.executable, "-c", FROM_ITERABLES], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr[-3000:]
    expected = f"['one', '{'two' * 50}', 'three'] ['a', '{'b' * 50}']"
    assert done.stdout.splitlines() == [f"{kind} {expected}" for kind in ("generator", "map", "dict values")]


@pytest.mark.parametrize("given", [
    lambda a2a: iter("text"),
    lambda a2a: (x for x in [a2a.Part(), a2a.Message()]),
    lambda a2a: map(lambda x: x, [None]),
])
def test_an_iterable_of_other_things_is_refused_and_leaves_the_record_alone(a2a, given):
    message = a2a.Message()
    message.parts = [a2a.Part.text_part("kept")]
    with pytest.raises(TypeError):
        message.parts = given(a2a)
    assert [p.text for p in message.parts] == ["kept"]
