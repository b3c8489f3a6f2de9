"""The examples printed in the README and the docs run as printed."""

import pathlib
import re

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]


@pytest.mark.parametrize("page, output", [("README.md", "Hello, Ada!\n"), ("docs/nodes.md", "12\n")])
def test_the_printed_example_runs(run_python, page, output):
    (code,) = re.findall(r"```python\n(.*?)```", (REPO / page).read_text(), re.S)

    done = run_python("-c", code)

    assert done.returncode == 0, done.stderr
    assert done.stdout == output
