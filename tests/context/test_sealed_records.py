"""Sealed records: create, parse, serialize_canonical and id, for every kind."""

import json
import math
import os
import subprocess
import sys
import textwrap

import pytest

from sealed_kinds import KINDS, comparable, expected_id

pytestmark = pytest.mark.parametrize("kind", KINDS)


def _make(native, kind, index=0):
    class_name, make_data, fields = KINDS[kind]
    return getattr(native, class_name), make_data(native, index), fields


def _snapshot(data):
    return {name: comparable(getattr(data, name)) for name in dir(type(data)) if not name.startswith("_")}


def test_create_leaves_data_unchanged_and_is_deterministic(native, kind):
    sealed_class, data, fields = _make(native, kind)
    before = _snapshot(data)
    record = sealed_class.create(data)
    assert _snapshot(data) == before
    for field in fields:
        assert comparable(getattr(record, field)) == before[field], field
    again = sealed_class.create(data)
    assert again.id == record.id and again.serialize_canonical() == record.serialize_canonical()
    assert record.id.startswith("sha256:") and len(record.id) == 71
    assert record.id == expected_id(record.serialize_canonical())
    other = sealed_class.create(KINDS[kind][1](native, 1))
    assert other.id != record.id


def test_ids_are_the_same_in_another_process(native, kind):
    sealed_class, data, _ = _make(native, kind)
    script = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        from sealed_kinds import KINDS
        from tovaline_engine import _tovaline as tv
        class_name, make_data, _ = KINDS[{kind!r}]
        print(getattr(tv, class_name).create(make_data(tv)).id)
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60, check=True)
    assert done.stdout.strip() == sealed_class.create(data).id


def test_parse_round_trips_from_str_bytes_and_bytearray(native, kind):
    sealed_class, data, fields = _make(native, kind)
    record = sealed_class.create(data)
    text = record.serialize_canonical()
    for given in (text, text.encode(), bytearray(text.encode())):
        back = sealed_class.parse(given)
        assert back.id == record.id and back.serialize_canonical() == text
        for field in fields:
            assert comparable(getattr(back, field)) == comparable(getattr(record, field)), field
    document = json.loads(text)
    assert sorted(document) == ["format", "id", "record", "type"] and document["format"] == 1


def test_every_one_byte_change_is_refused(native, kind):
    sealed_class, data, _ = _make(native, kind)
    raw = sealed_class.create(data).serialize_canonical().encode()
    for position in range(len(raw)):
        changed = bytearray(raw)
        changed[position] ^= 0x01
        with pytest.raises(ValueError):
            sealed_class.parse(bytes(changed))


def test_reordered_keys_and_whitespace_are_refused(native, kind):
    sealed_class, data, _ = _make(native, kind)
    text = sealed_class.create(data).serialize_canonical()
    document = json.loads(text)
    reordered = json.dumps(dict(reversed(list(document.items()))), separators=(",", ":"), ensure_ascii=False)
    spaced = json.dumps(document, sort_keys=True, ensure_ascii=False)
    ascii_escaped = json.dumps(document, sort_keys=True, separators=(",", ":"), ensure_ascii=True)
    variants = [reordered, spaced, text + "\n", " " + text]
    if ascii_escaped != text:
        variants.append(ascii_escaped)
    for variant in variants:
        assert json.loads(variant) == document
        with pytest.raises(ValueError):
            sealed_class.parse(variant)


def test_foreign_texts_and_wrong_arguments(native, kind):
    sealed_class, data, _ = _make(native, kind)
    other_kind = "epoch" if kind != "epoch" else "history"
    other_class, other_data, _ = _make(native, other_kind)
    with pytest.raises(ValueError):
        sealed_class.parse(other_class.create(other_data).serialize_canonical())
    for bad_text in ("", "{}", "null", "[" * 100_000, '{"format":1,"id":"","record":{},"type":"x"}'):
        with pytest.raises(ValueError):
            sealed_class.parse(bad_text)
    for bad in (None, 1, [], other_data):
        with pytest.raises(TypeError):
            sealed_class.create(bad)
    for bad in (None, 1, []):
        with pytest.raises(TypeError):
            sealed_class.parse(bad)
    with pytest.raises(TypeError):
        sealed_class.create(data=data)
    with pytest.raises(TypeError):
        sealed_class.parse(text=sealed_class.create(data).serialize_canonical())


@pytest.mark.parametrize("missing", ["id", "record"])
def test_envelope_lacking_id_or_record_is_refused(native, kind, missing):
    sealed_class, data, _ = _make(native, kind)
    document = json.loads(sealed_class.create(data).serialize_canonical())
    document["other"] = document.pop(missing)  # still four members
    with pytest.raises(ValueError, match=f'member "{missing}" must be'):
        sealed_class.parse(json.dumps(document, separators=(",", ":")))


def test_no_constructor_and_read_only(native, kind):
    sealed_class, data, fields = _make(native, kind)
    with pytest.raises(TypeError):
        sealed_class()
    record = sealed_class.create(data)
    for field in fields + ["id"]:
        with pytest.raises(AttributeError):
            setattr(record, field, getattr(record, field))
    with pytest.raises(AttributeError):
        record.undeclared = 1
    assert sealed_class.__doc__ is None


def test_create_refuses_invalid_utf8(native, kind):
    sealed_class, data, _ = _make(native, kind)
    first_text_field = {"history": "feed_id", "artifact": "producer_id", "epoch": "run_id",
                        "receipt": "model", "outcome": "error"}[kind]
    setattr(data, first_text_field, b"ok \xff")
    with pytest.raises(ValueError):
        sealed_class.create(data)
