"""Shared fixtures for the Python surface tests."""

import locale
import os
import shutil
import subprocess

import pytest


@pytest.fixture(scope="session")
def native():
    from tovaline_engine import _tovaline

    return _tovaline


@pytest.fixture(scope="session")
def internals(native):
    """The test-only module that reaches binding internals (built beside the tests, never installed)."""
    import _tovaline_testing

    return _tovaline_testing



@pytest.fixture(scope="session")
def made_locales(tmp_path_factory):
    """A directory of locales made for the tests (the machine may have none but C)."""
    if shutil.which("localedef") is None:
        pytest.skip("needs localedef to make a locale")
    return tmp_path_factory.mktemp("locales")


@pytest.fixture
def process_locale(made_locales):
    """Switches one category of the process's locale, for instance
    `process_locale(locale.LC_NUMERIC, "de_DE")`, to a locale made from the
    system's definitions; restored after the test."""
    restore = []

    def switch(category, name):
        path = made_locales / (name + ".UTF-8")
        if not path.exists():
            made = subprocess.run(["localedef", "-i", name, "-f", "UTF-8", str(path)], capture_output=True)
            if made.returncode not in (0, 1) or not path.exists():  # 1: made, with warnings
                pytest.skip(f"this system cannot make the {name} locale")
        restore.append((category, locale.setlocale(category), os.environ.get("LOCPATH")))
        os.environ["LOCPATH"] = str(made_locales)
        locale.setlocale(category, name + ".UTF-8")

    yield switch
    for category, previous, previous_path in reversed(restore):
        locale.setlocale(category, previous)
        if previous_path is None:
            os.environ.pop("LOCPATH", None)
        else:
            os.environ["LOCPATH"] = previous_path


@pytest.fixture
def provider_returning_none(native):
    """A Python provider whose `complete` and `complete_stream` forget to return."""

    class ForgetsToReturn(native.Provider):
        def get_name(self):
            return "forgets"

        def complete(self, params):
            pass

        def complete_stream(self, params, on_chunk):
            pass

    return ForgetsToReturn()

@pytest.fixture(scope="session", autouse=True)
def compiled_definitions_match_the_exported_schema(native):
    """Every definition `GraphEngine.compile` accepts during the session must also
    validate against `export_schema()`: they are recorded as compiled (as JSON text,
    so later changes to the dict do not count) and checked once at the end."""
    import json

    import jsonschema

    compile_graph = native.GraphEngine.compile
    accepted = []

    def recording_compile(definition, *args, **kwargs):
        engine = compile_graph(definition, *args, **kwargs)
        accepted.append(json.dumps(definition))
        return engine

    native.GraphEngine.compile = staticmethod(recording_compile)
    yield
    native.GraphEngine.compile = staticmethod(compile_graph)

    validator = jsonschema.Draft202012Validator(native.export_schema())
    refused = {}
    for text in set(accepted):
        errors = [f"{list(e.absolute_path)}: {e.message}" for e in validator.iter_errors(json.loads(text))]
        if errors:
            refused[text] = errors
    assert not refused, f"{len(refused)} compiled definition(s) fail the exported schema:\n" + "\n".join(
        f"{text}\n  " + "\n  ".join(errors) for text, errors in list(refused.items())[:10])
