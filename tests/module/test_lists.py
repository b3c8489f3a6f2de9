"""The live list classes: Python list semantics over the engine's record vectors."""

import pytest


# Each list class with a factory for distinguishable elements and a reader of the
# field that tells them apart.
@pytest.fixture(
    params=[
        ("ChatMessageList", "ChatMessage", lambda cls, i: cls(role="user", content=f"m{i}"), lambda e: e.content),
        ("ToolCallList", "ToolCall", lambda cls, i: cls(id=f"c{i}", name="f"), lambda e: e.id),
        ("ChatToolList", "ChatTool", lambda cls, i: cls(name=f"t{i}"), lambda e: e.name),
    ],
    ids=lambda p: p[0],
)
def kind(request, native):
    list_name, element_name, make, key = request.param
    element_cls = getattr(native, element_name)

    class Kind:
        List = getattr(native, list_name)
        Element = element_cls

        @staticmethod
        def item(i):
            return make(element_cls, i)

        @staticmethod
        def keys(items):
            return [key(e) for e in items]

        @staticmethod
        def filled(n):
            return Kind.List([Kind.item(i) for i in range(n)])

    Kind.key = staticmethod(key)
    return Kind


def test_list_classes_have_exactly_the_list_members(native):
    expected = {
        "__init__", "append", "clear", "extend", "insert", "pop", "__setitem__", "__getitem__",
        "__delitem__", "__iter__", "__bool__", "__len__",
    }
    for name in ("ChatMessageList", "ChatToolList", "ToolCallList", "ChannelWriteList", "SendList"):
        cls = getattr(native, name)
        own = {k for k in vars(cls) if not k.startswith("_") or k in expected}
        assert own == expected, name
        assert "Same live-mutation semantics as ChatMessageList." in cls.__doc__ or name == "ChatMessageList"
    assert native.ChatMessageList.__doc__.startswith("List of ChatMessage. Behaves like a Python list")
    assert "``params.messages.append(msg)`` mutates ``params``." in native.ChatMessageList.__doc__


@pytest.mark.parametrize(
    "method, doc",
    [
        ("append", "Add an item to the end of the list"),
        ("clear", "Clear the contents"),
        ("extend", "Extend the list by appending all the items in the given list"),
        ("insert", "Insert an item at a given position."),
        ("pop", "Remove and return the last item"),
        ("pop", "Remove and return the item at index ``i``"),
        ("__getitem__", "Retrieve list elements using a slice object"),
        ("__setitem__", "Assign list elements using a slice object"),
        ("__delitem__", "Delete the list elements at index ``i``"),
        ("__delitem__", "Delete list elements using a slice object"),
        ("__bool__", "Check whether the list is nonempty"),
        ("__init__", "Copy constructor"),
    ],
)
def test_method_docstrings(native, method, doc):
    assert doc in getattr(native.SendList, method).__doc__


def test_indexing_and_negative_indices(kind):
    items = kind.filled(3)
    assert kind.key(items[0]) == kind.key(kind.item(0))
    assert kind.key(items[-1]) == kind.key(kind.item(2))
    assert kind.key(items[-3]) == kind.key(kind.item(0))
    for bad in (3, -4, 100):
        with pytest.raises(IndexError) as raised:
            items[bad]
        assert str(raised.value) == ""
    with pytest.raises(TypeError):
        items[1.0]


@pytest.mark.parametrize(
    "index, expected_position",
    [(0, 0), (2, 2), (-1, 1), (-2, 0), (-3, None), (3, None)],
)
def test_insert_bounds(kind, index, expected_position):
    items = kind.filled(2)
    new = kind.item(9)
    if expected_position is None:
        with pytest.raises(IndexError):
            items.insert(index, new)
        assert len(items) == 2
    else:
        items.insert(index, new)
        assert kind.keys(items).index(kind.key(new)) == expected_position


def test_slices_read_as_independent_lists_and_assign_in_place(kind):
    items = kind.filled(5)
    every_second = items[::2]
    assert type(every_second) is kind.List
    assert kind.keys(every_second) == kind.keys([kind.item(i) for i in (0, 2, 4)])
    assert kind.keys(items[::-1]) == kind.keys([kind.item(i) for i in (4, 3, 2, 1, 0)])
    every_second.append(kind.item(7))
    every_second.clear()
    assert len(items) == 5

    items[1:3] = kind.List([kind.item(8), kind.item(9)])
    assert kind.keys(items)[1:3] == kind.keys([kind.item(8), kind.item(9)])
    items[::2] = [kind.item(6)] * 3  # a plain list converts
    assert kind.keys(items)[::2] == [kind.key(kind.item(6))] * 3


def test_slice_assignment_of_the_wrong_size_changes_nothing(kind):
    items = kind.filled(3)
    before = kind.keys(items)
    with pytest.raises(RuntimeError, match="^Left and right hand size of slice assignment have different sizes!$"):
        items[0:2] = kind.List([kind.item(7)])
    assert kind.keys(items) == before


def test_pop_del_and_clear(kind):
    items = kind.filled(5)
    last = items.pop()
    assert kind.key(last) == kind.key(kind.item(4))
    first = items.pop(0)
    assert kind.key(first) == kind.key(kind.item(0))
    del items[-1]
    assert kind.keys(items) == kind.keys([kind.item(1), kind.item(2)])
    # Popped elements own themselves: clearing the list leaves them intact.
    items.clear()
    assert kind.key(first) == kind.key(kind.item(0))
    assert not items and len(items) == 0
    with pytest.raises(IndexError):
        items.pop()
    with pytest.raises(IndexError):
        items.pop(0)
    with pytest.raises(IndexError):
        del items[0]

    items = kind.filled(6)
    del items[::2]
    assert kind.keys(items) == kind.keys([kind.item(i) for i in (1, 3, 5)])
    del items[::-2]
    assert kind.keys(items) == kind.keys([kind.item(3)])


def test_constructors_copy_their_source(kind):
    source = kind.filled(2)
    copy = kind.List(source)
    from_iterable = kind.List(x for x in source)
    source.clear()
    assert len(copy) == 2 and len(from_iterable) == 2
    assert len(kind.List()) == 0


@pytest.mark.parametrize(
    "bad_item, error",
    [(None, TypeError), (3, RuntimeError), ("text", RuntimeError)],
)
def test_failed_extend_and_constructor_change_nothing(kind, bad_item, error):
    items = kind.filled(2)
    before = kind.keys(items)
    with pytest.raises(error):
        items.extend([kind.item(5), bad_item, kind.item(6)])
    assert kind.keys(items) == before
    with pytest.raises(error):
        items.extend(iter([kind.item(5), kind.item(6), bad_item]))
    assert kind.keys(items) == before
    with pytest.raises(error):
        kind.List([kind.item(1), bad_item])


def test_extend_accepts_lists_iterables_and_itself(kind):
    items = kind.filled(2)
    items.extend(kind.List([kind.item(2)]))
    items.extend([kind.item(3)])
    items.extend(e for e in [kind.item(4)])
    assert kind.keys(items) == kind.keys([kind.item(i) for i in range(5)])
    items.extend(items)
    assert len(items) == 10
    items[:] = items
    assert len(items) == 10


def test_append_rejects_other_types(kind):
    items = kind.filled(1)
    for bad in (None, 3, (), kind.List()):
        with pytest.raises(TypeError):
            items.append(bad)
    assert len(items) == 1


def test_no_equality_count_or_repr(kind):
    a, b = kind.filled(2), kind.filled(2)
    assert a != b and not a == b
    assert a == a
    assert repr(a).startswith(f"<tovaline_engine._tovaline.{kind.List.__name__} object at 0x")
    for name in ("count", "remove", "index", "__contains__", "sort", "reverse", "__add__", "__mul__"):
        assert not hasattr(kind.List, name) or name not in vars(kind.List)


def test_iteration_gives_live_elements_and_follows_changes(kind):
    items = kind.filled(3)
    seen = []
    for element in items:
        seen.append(kind.key(element))
        if len(items) < 5:
            items.append(kind.item(len(items)))
    assert seen == kind.keys([kind.item(i) for i in range(5)])
    iterator = iter(kind.filled(2))
    assert kind.key(next(iterator)) == kind.key(kind.item(0))  # the iterator keeps its list alive


def test_a_plain_list_is_accepted_where_a_list_class_is_expected_and_a_tuple_is_not(native):
    message = native.ChatMessage()
    message.tool_calls = [native.ToolCall("a"), native.ToolCall("b")]
    assert [c.id for c in message.tool_calls] == ["a", "b"]

    class MyList(list):
        pass

    message.tool_calls = MyList([native.ToolCall("c")])
    assert [c.id for c in message.tool_calls] == ["c"]
    for bad in ((native.ToolCall("x"),), None, [native.ToolCall("x"), 3], [{"id": "x"}]):
        with pytest.raises(TypeError):
            message.tool_calls = bad
    assert [c.id for c in message.tool_calls] == ["c"]
