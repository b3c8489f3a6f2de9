"""Engine failures as Python exceptions."""

import pytest


def raises(exc):
    def raiser():
        raise exc

    return raiser


@pytest.mark.parametrize(
    "category, code, message, expected",
    [
        ("system", -5, "line one\nline two", "system error [category=system, code=-5]: line one\\x0aline two: test category"),
        ("generic", 2, "caf\u00e9", "system error [category=generic, code=2]: caf\\xc3\\xa9: test category"),
        ("bad\tname", 0, "", "system error [category=bad\\x09name, code=0]: : test category"),
    ],
)
def test_system_error_message(internals, category, code, message, expected):
    # what() of a system error is "<message>: <category message>"; the test category's is "test category".
    with pytest.raises(RuntimeError) as info:
        internals.raise_system_error(category, code, message)
    assert str(info.value) == expected


@pytest.mark.parametrize(
    "kind, python_type",
    [
        ("invalid_argument", ValueError),
        ("out_of_range", IndexError),
        ("overflow_error", OverflowError),
        ("logic_error", RuntimeError),
        ("runtime_error", RuntimeError),
    ],
)
def test_default_translation_table(internals, kind, python_type):
    with pytest.raises(python_type) as info:
        internals.raise_std(kind, "what happened")
    assert type(info.value) is python_type
    assert str(info.value) == "what happened"


def test_node_failure_reaches_python_as_the_nodes_own_exception(internals):
    original = ValueError("bad input")
    with pytest.raises(ValueError) as info:
        internals.raise_node_failure([(b"n", 3)], raises(original))
    assert info.value is original
    assert info.value.node_name == "n"
    assert info.value.attempts == 3


def test_node_failure_uses_fallback_names_when_taken(internals):
    class WithNodeName(Exception):
        node_name = "mine"

    class WithBoth(Exception):
        node_name = "mine"
        _tovaline_node_name = "also mine"

    with pytest.raises(WithNodeName) as info:
        internals.raise_node_failure([(b"n", 2)], raises(WithNodeName()))
    assert info.value.node_name == "mine"
    assert info.value._tovaline_node_name == "n"
    assert info.value.attempts == 2

    with pytest.raises(WithBoth) as info:
        internals.raise_node_failure([(b"n", 2)], raises(WithBoth()))
    assert info.value.node_name == "mine"
    assert info.value._tovaline_node_name == "also mine"


def test_nested_node_failures_keep_both_nodes(internals):
    with pytest.raises(KeyError) as info:
        internals.raise_node_failure([(b"outer", 1), (b"inner", 4)], raises(KeyError("k")))
    assert (info.value.node_name, info.value.attempts) == ("inner", 4)
    assert (info.value._tovaline_node_name, info.value._tovaline_attempts) == ("outer", 1)


def test_node_failure_with_engine_inner_error(internals):
    with pytest.raises(ValueError, match="bad config") as info:
        internals.raise_node_failure([(b"n", 1)], "bad config")
    assert info.value.node_name == "n"


def test_node_failure_without_inner_error_is_a_runtime_error(internals):
    with pytest.raises(RuntimeError, match="node failed") as info:
        internals.raise_node_failure([(b"lonely", 5)], None)
    assert (info.value.node_name, info.value.attempts) == ("lonely", 5)


def test_node_name_that_is_not_utf8_raises_the_decode_error(internals):
    with pytest.raises(UnicodeDecodeError):
        internals.raise_node_failure([(b"\xff", 1)], raises(ValueError("x")))


def test_exception_ptr_keeps_the_traceback(internals):
    def deep():
        raise LookupError("deep")

    exc = internals.exception_from_ptr(deep)
    assert isinstance(exc, LookupError)
    assert exc.__traceback__ is not None


@pytest.mark.parametrize(
    "raw, printable",
    [(b"plain text ~", "plain text ~"), (b"a\x00b"[:1], "a"), (b"\x7f\x1f", "\\x7f\\x1f"), (b"\xc3\xa9", "\\xc3\\xa9")],
)
def test_escape_nonprintable(internals, raw, printable):
    assert internals.escape_nonprintable(raw) == printable


def test_set_exception_attr_never_overwrites(internals):
    class Guarded(Exception):
        def __setattr__(self, name, value):
            raise AttributeError("no setting")

        @property
        def attempts(self):
            return "property"

    exc = Guarded()
    internals.set_exception_attr(exc, "node_name", "_fallback", "n")
    internals.set_exception_attr(exc, "attempts", "_tovaline_attempts", 7)
    assert exc.node_name == "n"  # bypasses __setattr__
    assert exc.attempts == "property"
    assert exc._tovaline_attempts == 7
