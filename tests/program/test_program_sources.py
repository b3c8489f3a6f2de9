"""ProgramSource, the JavaScript authoring vocabulary, and what Python sees of them."""

import pytest

TEXT = 'define(graph("main").node("a", "echo").edge(START, "a"));\n'


def test_from_javascript_and_parse_take_str_bytes_and_bytearray_alike(native):
    forms = [
        native.ProgramSource.from_javascript("main.js", TEXT),
        native.ProgramSource.from_javascript(source_id="main.js", source_text=TEXT),
        native.ProgramSource.from_javascript(b"main.js", bytearray(TEXT.encode())),
        native.ProgramSource.from_javascript(bytearray(b"main.js"), TEXT.encode()),
    ]
    assert len({source.serialize_canonical() for source in forms}) == 1
    source = forms[0]
    assert source.kind == native.ProgramSourceKind.JavaScript
    assert source.source_id == "main.js"
    assert source.source_hash.startswith("sha256:") and len(source.source_hash) == 71
    assert source.document["text"] == TEXT

    text = source.serialize_canonical()
    for form in (text, text.encode(), bytearray(text.encode())):
        back = native.ProgramSource.parse(form)
        assert back is not source
        assert (back.source_hash, back.serialize_canonical(), back.document) == (
            source.source_hash, text, source.document)


def test_unicode_text_survives(native):
    source = native.ProgramSource.from_javascript("ünï.js", "// ☃ 𝄞\n")
    back = native.ProgramSource.parse(source.serialize_canonical())
    assert (back.source_id, back.document["text"]) == ("ünï.js", "// ☃ 𝄞\n")


@pytest.mark.parametrize("call", [
    lambda s: s.ProgramSource.from_javascript("main.js", 5),
    lambda s: s.ProgramSource.from_javascript(None, TEXT),
    lambda s: s.ProgramSource.from_javascript("main.js"),
    lambda s: s.ProgramSource.from_javascript("a\ud800", TEXT),
    lambda s: s.ProgramSource.parse(text="{}"),
    lambda s: s.ProgramSource.parse(5),
    lambda s: s.ProgramSource.parse("\udfff"),
    lambda s: s.ProgramSource(),
])
def test_wrong_arguments_are_type_errors(native, call):
    with pytest.raises(TypeError):
        call(native)


@pytest.mark.parametrize("source_id, text", [("", TEXT), ("a" * 257, TEXT), (b"\xff", TEXT), ("m.js", b"\xc3")])
def test_engine_refusals_are_value_errors(native, source_id, text):
    with pytest.raises(ValueError, match="program_source"):
        native.ProgramSource.from_javascript(source_id, text)


def tamper(text, old, new):
    assert old in text
    return text.replace(old, new, 1)


def test_parse_refuses_a_tampered_text(native):
    source = native.ProgramSource.from_javascript("main.js", TEXT)
    text = source.serialize_canonical()
    digits = source.source_hash[7:]
    for bad in (
        tamper(text, digits, digits[::-1]),                # the hash
        tamper(text, '"source_id":"main.js"', '"source_id":"evil.js"'),  # the content under the old hash
        tamper(text, '"kind":"JavaScript"', '"kind":"CanonicalJson"'),
        tamper(text, '{"format":1', '{ "format":1'),
        "[" * 100_000 + "]" * 100_000,
        "not json",
    ):
        with pytest.raises(ValueError):
            native.ProgramSource.parse(bad)


def test_document_is_a_fresh_copy_and_properties_are_read_only(native):
    source = native.ProgramSource.from_javascript("main.js", TEXT)
    first = source.document
    first["text"] = "changed"
    first["imports"].append("x")
    second = source.document
    assert second is not first and second["text"] == TEXT and second["imports"] == []
    for name in ("kind", "source_id", "source_hash", "document"):
        with pytest.raises(AttributeError):
            setattr(source, name, None)


def test_authoring_manifest_is_fresh_and_describes_the_graph_builder(native):
    one = native.javascript_authoring_capability_manifest()
    two = native.javascript_authoring_capability_manifest()
    assert one == two and one is not two
    one["commands"].clear()
    assert native.javascript_authoring_capability_manifest() == two
    assert native.javascript_authoring_capability_manifest.__doc__.splitlines()[-1] == (
        "Return the installed QuickJS graph-builder and command vocabulary.")

    assert two["source_kind"] == "JavaScript"
    assert two["definition_language"] == {"schema_version": 1}
    assert two["constants"] == {"START": "__start__", "END": "__end__"}
    calls = [method["call"].split("(")[0] for method in two["graph_builder"]["methods"]]
    assert calls == ["channel", "node", "edge", "route", "join", "interruptBefore", "interruptAfter",
                     "retryPolicy", "definition"]
    assert [command["call"] for command in two["commands"]] == ["define(graph)", "entry(name)"]
    assert {"import", "require", "std", "os", "Date", "Math.random"} <= set(two["language"]["unavailable"])
