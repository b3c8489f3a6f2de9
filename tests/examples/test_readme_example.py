"""The README's example runs as printed."""

import pathlib
import re

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def test_the_readme_example_runs_as_printed(run_python):
    (code,) = re.findall(r"```python\n(.*?)```", README.read_text(), re.S)

    done = run_python("-c", code)

    assert done.returncode == 0, done.stderr
    assert done.stdout == "Hello, Ada!\n"
