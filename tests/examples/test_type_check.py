"""The type stubs stay true: a type checker that reads the bodies of
unannotated functions too (mypy --check-untyped-defs) finds nothing wrong in the
examples, the README's programs or a program written the way docs/ writes one,
and it does find the one mistake that program makes on purpose."""

import os
import re
import subprocess
import sys

import pytest
from conftest import REPO

STUBS = REPO / "python" / "tovaline_engine" / "_tovaline" / "__init__.pyi"
DOCUMENTED_AGENT = REPO / "tests" / "examples" / "documented_agent.py"
MISSPELT_LINE_MARK = "# misspelt on purpose"
TYPE_CHECK_TIMEOUT_SECONDS = 300
RUN_TIMEOUT_SECONDS = 60


def readme_programs(folder):
    """Each python block of README.md, written to a file of its own."""
    readme = (REPO / "README.md").read_text(encoding="utf-8")
    blocks = re.findall(r"```python\n(.*?)```", readme, re.S)
    assert blocks, "README.md has no python block"
    paths = []
    for number, block in enumerate(blocks, 1):
        path = folder / f"readme_block_{number}.py"
        path.write_text(block, encoding="utf-8")
        paths.append(path)
    return paths


def misspelt_line():
    lines = DOCUMENTED_AGENT.read_text(encoding="utf-8").splitlines()
    marked = [number for number, line in enumerate(lines, 1) if MISSPELT_LINE_MARK in line]
    assert len(marked) == 1, f"{DOCUMENTED_AGENT.name} marks {len(marked)} lines as misspelt, not one"
    return marked[0]


def type_errors(sources, folder, strictness=("--check-untyped-defs",)):
    """(file name, line, message) of each error mypy reports, stubs included.
    `sources` are files, or `-p package` pairs."""
    # The package is found through MYPYPATH, as code of this project, so errors in
    # the stubs themselves are reported too (not hidden as a third party's).
    package_root = os.path.realpath(REPO / "python")
    search_path = [entry for entry in os.environ.get("PYTHONPATH", "").split(os.pathsep)
                   if entry and os.path.realpath(entry) != package_root]
    env = dict(os.environ, MYPYPATH=package_root, PYTHONPATH=os.pathsep.join(search_path))
    checked = subprocess.run(
        [sys.executable, "-m", "mypy", "--cache-dir", str(folder / "cache"), "--no-error-summary",
         "--python-version", "3.13", *strictness, "--show-error-codes", *map(str, sources)],
        cwd=folder, env=env, capture_output=True, text=True, timeout=TYPE_CHECK_TIMEOUT_SECONDS,
    )
    assert checked.stderr == "", checked.stderr
    errors = re.findall(r"^(.+?):(\d+): error: (.*)$", checked.stdout, re.M)
    assert checked.returncode == (1 if errors else 0), checked.stdout
    return [(os.path.basename(path), int(line), message) for path, line, message in errors]


@pytest.mark.reads_make_build
def test_only_the_misspelt_attribute_of_an_awaited_result_is_an_error(tmp_path):
    assert STUBS.is_file(), "no stubs: the build writes them (src/CMakeLists.txt, TOVALINE_STUBS)"
    sources = sorted((REPO / "examples").glob("*.py")) + readme_programs(tmp_path) + [DOCUMENTED_AGENT]
    errors = type_errors(sources, tmp_path)
    assert [(name, line) for name, line, _ in errors] == [(DOCUMENTED_AGENT.name, misspelt_line())], errors
    assert errors[0][2].startswith('"RunResult" has no attribute "outptu"'), errors


def test_the_documented_agent_runs_up_to_its_misspelt_line(run_python):
    # The types the checker read are the ones the program meets: it runs as
    # written, and stops at the misspelling, nowhere else.
    ran = run_python(str(DOCUMENTED_AGENT))
    assert ran.returncode == 1
    assert ran.stdout == "It is 12:00. 4\n"
    assert f'documented_agent.py", line {misspelt_line()}, in main' in ran.stderr
    assert ran.stderr.splitlines()[-1].startswith(
        "AttributeError: 'tovaline_engine._tovaline.RunResult' object has no attribute 'outptu'"), ran.stderr


@pytest.mark.reads_make_build
def test_the_packages_pass_strict_checking(tmp_path):
    # What a service checked with --strict imports must not bring errors of its own.
    assert type_errors(["-p", "tovaline", "-p", "tovaline_engine"], tmp_path, ("--strict",)) == []


TOOLS = """\
import tovaline as tv


class Fits:
    def get_name(self) -> str:
        return "fits"

    def get_definition(self) -> tv.ChatTool:
        return tv.ChatTool("fits", "A tool.", {"type": "object"})

    def execute(self, arguments: dict[str, object]) -> str:
        return "done"


class Misspelt:
    def get_nam(self) -> str:
        return "misspelt"

    def get_definition(self) -> tv.ChatTool:
        return tv.ChatTool("misspelt", "A tool.", {"type": "object"})

    def execute(self, args: dict[str, object]) -> str:
        return "done"


class ReturnsANumber:
    def get_name(self) -> str:
        return "number"

    def get_definition(self) -> tv.ChatTool:
        return tv.ChatTool("number", "A tool.", {"type": "object"})

    def execute(self, args: dict[str, object]) -> int:
        return 4


def on_event(event: tv.GraphEvent) -> None:
    print(event.type)


def gate(call: tv.ToolCall, context: tv.ToolGateContext) -> tv.ToolDecision:
    return tv.ToolDecision.allow()


context = tv.NodeContext()
context._pytools = [Fits()]
context._pytools = [Misspelt()]  # wrong on purpose
context._pytools = [ReturnsANumber()]  # wrong on purpose
engine = tv.GraphEngine.compile({"nodes": {}, "edges": []}, context)
engine.set_tool_gate(gate)
engine.set_tool_gate(None)
engine.set_tool_execution_controller(None)
engine.run_stream(tv.RunConfig(thread_id="t"), on_event)
engine.run_stream(tv.RunConfig(thread_id="t"), lambda event, extra: None)  # wrong on purpose
"""


@pytest.mark.reads_make_build
def test_tools_gates_and_stream_callbacks_are_checked_by_their_shape(tmp_path):
    program = tmp_path / "service.py"
    program.write_text(TOOLS, encoding="utf-8")
    errors = type_errors([program], tmp_path, ("--strict",))
    wrong = [number for number, line in enumerate(TOOLS.splitlines(), 1) if "# wrong on purpose" in line]
    assert sorted({line for _, line, _ in errors}) == wrong, errors
