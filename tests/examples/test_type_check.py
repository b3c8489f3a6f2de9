"""The type stubs stay true: a type checker reads the examples and the README's
first program against them and finds nothing wrong."""

import os
import re
import subprocess
import sys

from conftest import REPO

STUBS = REPO / "python" / "tovaline_engine" / "_tovaline" / "__init__.pyi"
TYPE_CHECK_TIMEOUT_SECONDS = 300


def readme_program(folder):
    """The README's "Ten lines" block, written to a file of its own."""
    readme = (REPO / "README.md").read_text(encoding="utf-8")
    block = re.search(r"## Ten lines\s+```python\n(.*?)```", readme, re.S)
    assert block, "README.md has no python block under 'Ten lines'"
    path = folder / "readme_ten_lines.py"
    path.write_text(block.group(1), encoding="utf-8")
    return path


def test_the_examples_and_the_readme_type_check_against_the_stubs(tmp_path):
    assert STUBS.is_file(), "no stubs: the build writes them (src/CMakeLists.txt, TOVALINE_STUBS)"
    sources = sorted(str(path) for path in (REPO / "examples").glob("*.py")) + [str(readme_program(tmp_path))]
    # The package is found through MYPYPATH, as code of this project, so errors in
    # the stubs themselves are reported too (not hidden as a third party's).
    package_root = os.path.realpath(REPO / "python")
    search_path = [entry for entry in os.environ.get("PYTHONPATH", "").split(os.pathsep)
                   if entry and os.path.realpath(entry) != package_root]
    env = dict(os.environ, MYPYPATH=package_root, PYTHONPATH=os.pathsep.join(search_path))
    checked = subprocess.run(
        [sys.executable, "-m", "mypy", "--cache-dir", str(tmp_path / "cache"), "--no-error-summary",
         "--python-version", "3.13", *sources],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=TYPE_CHECK_TIMEOUT_SECONDS,
    )
    assert checked.returncode == 0, checked.stdout + checked.stderr
