"""Examples run as a user runs them: a separate Python process, with a timeout."""

import os
import pathlib
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE_TIMEOUT_SECONDS = 60


@pytest.fixture
def run_python(tmp_path):
    """run_python(*args, env={...}) -> CompletedProcess of `python *args`, run from an empty folder.

    The child sees this process's environment without any OPENAI_* variable of
    the developer's, plus `env`; its PYTHONPATH is made absolute, so it finds
    the built module from any folder.
    """

    def run(*args, env=None):
        child_env = {k: v for k, v in os.environ.items() if not k.startswith("OPENAI_")}
        search_path = os.environ.get("PYTHONPATH", "").split(os.pathsep)
        child_env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(entry) for entry in search_path if entry)
        child_env.update(env or {})
        return subprocess.run(
            [sys.executable, *args],
            cwd=tmp_path,
            env=child_env,
            capture_output=True,
            text=True,
            timeout=EXAMPLE_TIMEOUT_SECONDS,
        )

    return run


@pytest.fixture
def run_example(run_python):
    """run_example(file, *args, env={...}): one of examples/ as `make demo` runs it."""

    def run(file, *args, env=None):
        return run_python(str(REPO / "examples" / file), *args, env=env)

    return run
