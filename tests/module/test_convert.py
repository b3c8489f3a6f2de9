"""Conversion between Python objects and the engine's JSON value."""

import enum
import math
import re

import pytest


class Colour(enum.IntEnum):
    RED = 3


class OnlyIndex:
    def __index__(self):
        return 7

    def __str__(self):
        return "only-index"


class ReversedList(list):
    def __iter__(self):
        return iter(list(list.__iter__(self))[::-1])


class Shouty(str):
    def __str__(self):
        return "LOUD"


@pytest.mark.parametrize(
    "value, kind, text",
    [
        (None, "null", "null"),
        (True, "boolean", "true"),
        (1, "number", "1"),
        (Colour.RED, "number", "3"),
        (2**63 - 1, "number", str(2**63 - 1)),
        (1.5, "number", "1.5"),
        ("h\u00e9", "string", '"h\u00e9"'),
        (Shouty("quiet"), "string", '"quiet"'),
        ((1, 2), "array", "[1,2]"),
        ({1: "a", "1": "b"}, "object", '{"1":"b"}'),
        ({None: 1, (1, 2): 2}, "object", '{"None":1,"(1, 2)":2}'),
        (b"ab", "string", "\"b'ab'\""),
        (OnlyIndex(), "string", '"only-index"'),
        ({3, 3}, "string", '"{3}"'),
    ],
)
def test_python_to_json_table(internals, value, kind, text):
    assert internals.json_kind(value) == kind
    assert internals.json_text(value) == text


def test_bool_is_never_an_integer(internals):
    assert internals.roundtrip(True) is True
    assert internals.roundtrip([False, 0]) == [False, 0]
    assert type(internals.roundtrip([False, 0])[1]) is int


@pytest.mark.parametrize("big", [2**63, -(2**63) - 1])
def test_int_beyond_int64_becomes_float(internals, big):
    back = internals.roundtrip(big)
    assert isinstance(back, float) and back == float(big)


# A part with no JSON form fails with a cast error that says what it is and
# where: the property or argument it was given to, then the path inside it.
@pytest.mark.parametrize(
    "convert, message",
    [
        (lambda n, i: i.roundtrip(10**400), "to JSON: an integer too large even for a floating-point number$"),
        (lambda n, i: i.roundtrip(["ok", "\ud800"]),
         r"to JSON: text that is not valid Unicode \(a lone surrogate\) \(at \[1\]\)$"),
        (lambda n, i: n.ChannelWrite("c", {"a": [1, 2**2000]}), r"\(at ChannelWrite\.value\[\"a\"\]\[1\]\)$"),
        (lambda n, i: setattr(n.ChannelWrite("c", 1), "value", [2**2000]), r"\(at ChannelWrite\.value\[0\]\)$"),
        (lambda n, i: n.Send("x", {"k": "\ud800"}), r"\(at Send\.input\[\"k\"\]\)$"),
        (lambda n, i: n.RunConfig(input={"a": 2**2000}), r"\(at RunConfig\.input\[\"a\"\]\)$"),
    ],
)
def test_a_value_without_json_form_is_a_cast_error_naming_what_and_where(native, internals, convert, message):
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type <class '(int|str)'> ") as raised:
        convert(native, internals)
    assert re.search(message, str(raised.value)), str(raised.value)
    assert "C++" not in str(raised.value)


def test_special_floats_pass_through(internals):
    back = internals.roundtrip([math.inf, -math.inf, math.nan])
    assert back[0] == math.inf and back[1] == -math.inf and math.isnan(back[2])


def test_subclass_iteration_and_dict_storage(internals):
    class LyingDict(dict):
        def items(self):
            return [("fake", 1)]

        def __iter__(self):
            return iter(["fake"])

    assert internals.roundtrip(LyingDict(real=1)) == {"real": 1}
    assert internals.roundtrip(ReversedList([1, 2, 3])) == [3, 2, 1]


def test_empty_and_nested_values_round_trip(internals):
    value = {"a": [], "b": {}, "c": None, "d": [{"e": [1, 2.5, "x"]}]}
    back = internals.roundtrip(value)
    assert back == value
    assert back is not value and back["d"][0] is not value["d"][0]


def test_dict_order_survives(internals):
    value = {"z": 1, "a": 2, "m": 3}
    assert list(internals.roundtrip(value)) == ["z", "a", "m"]


def test_keys_read_back_as_written_however_many_and_however_long(internals):
    # More distinct keys than the conversion keeps made, some longer than it keeps,
    # read back twice: the second time most come from what was kept.
    keys = [f"k{i}" for i in range(1500)] + ["x" * 65, "x" * 64, "h\u00e9", "\U0001f600", "a\0b", ""]
    value = {key: {key: i} for i, key in enumerate(keys)}
    for _ in range(2):
        back = internals.roundtrip(value)
        assert back == value
        assert list(back) == keys


@pytest.mark.parametrize("make_cycle", ["list", "dict"])
def test_self_containing_values_raise_recursion_error(internals, make_cycle):
    if make_cycle == "list":
        value = []
        value.append(value)
    else:
        value = {}
        value["self"] = value
    with pytest.raises(RecursionError):
        internals.roundtrip(value)


@pytest.mark.parametrize("depth, fits", [(1000, True), (1001, False), (5000, False)])
def test_values_nest_as_deep_as_the_engine_reads_back(internals, depth, fits):
    value = 1
    for _ in range(depth):
        value = [value]
    if fits:
        assert internals.roundtrip(value) == value
    else:
        with pytest.raises(RecursionError, match="nested deeper than 1000 levels"):
            internals.roundtrip(value)


def test_str_errors_propagate_unchanged(internals):
    class Broken:
        def __str__(self):
            raise KeyError("no text")

    with pytest.raises(KeyError, match="no text"):
        internals.roundtrip([Broken()])


def test_key_whose_str_mutates_the_dict_is_safe(internals):
    target = {}

    class Mutating:
        def __str__(self):
            target.clear()
            return "k"

        def __hash__(self):
            return 1

    target[Mutating()] = [1, 2]
    target["other"] = 3
    # The entry being visited stays alive while its key is printed; the result
    # holds what was read before the dict changed under the conversion.
    assert internals.roundtrip(target) == {"k": [1, 2]}


@pytest.mark.parametrize("value", [0, 2**63 - 1, 2**63, 2**64 - 1])
def test_unsigned_engine_values_read_back_exactly(internals, value):
    assert internals.unsigned_json(value) == value


def test_invalid_utf8_engine_string_raises_unicode_decode_error(internals):
    with pytest.raises(UnicodeDecodeError):
        internals.string_json_from_bytes(b"\xff\xfe")
