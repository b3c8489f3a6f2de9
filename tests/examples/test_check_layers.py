"""The layer check on a made-up tree: what it refuses in the engine, its tests, the
binding and the Python test folders, and what it lets through."""

import pathlib
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
CHECK = REPO / "scripts" / "check-layers"


def check(root):
    """The problems the check reports for `root`, and its exit status. Entries of
    the allow-list name files of this checkout, absent from a made-up tree: the
    check reports them as no longer needed, which is beside the point here."""
    done = subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True, text=True, timeout=60)
    problems = [line for line in done.stderr.splitlines() if not line.startswith("allow-list entry no longer needed")]
    return problems, done.returncode


def write_tree(root, files):
    for relative, includes in files.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("".join(f'#include "{header}"\n' for header in includes) + "int x;\n")


REFUSED = [
    ("binding area includes an engine header of an area above it",
     {"src/graph/bind_graph_engine.cpp": ["tovaline/hooks/hook_points.hpp"]}, "graph includes 'tovaline/hooks/hook_points.hpp'"),
    ("binding area includes the binding of an area above it",
     {"src/graph/init_graph.cpp": ["agents/bindings.hpp"]}, "graph includes 'agents/bindings.hpp'"),
    ("binding area includes a header of an area of its own rank",
     {"src/model/init_model.cpp": ["http/bindings.hpp"]}, "model includes 'http/bindings.hpp'"),
    ("binding core includes an engine header above core",
     {"src/module/errors.hpp": ["tovaline/graph/errors.hpp"]}, "module includes 'tovaline/graph/errors.hpp'"),
    ("binding area includes the test-only extension",
     {"src/core/bind_cancel_token.cpp": ["testing/records_testing.hpp"]}, "core includes 'testing/records_testing.hpp'"),
    ("binding folder without a rank",
     {"src/extras/bind_extras.cpp": ["module/convert.hpp"]}, "area 'extras' has no rank"),
    ("engine area includes an area above it",
     {"engine/src/graph/engine.cpp": ["tovaline/agents/agents.hpp"]}, "graph includes 'tovaline/agents/agents.hpp'"),
    ("engine test includes a public header above its area",
     {"engine/tests/graph/records_test.cpp": ["tovaline/agents/tool_gate.hpp"]}, "graph includes 'tovaline/agents/tool_gate.hpp'"),
    ("engine test includes a private header above its area",
     {"engine/tests/http/wire_test.cpp": ["../src/mcp/protocol.hpp"]}, "http includes '../src/mcp/protocol.hpp'"),
    ("engine test includes a test double above its area",
     {"engine/tests/model/provider_test.cpp": ["graph/test_nodes.hpp"]}, "model includes 'graph/test_nodes.hpp'"),
]


@pytest.mark.parametrize("files, problem", [case[1:] for case in REFUSED], ids=[case[0] for case in REFUSED])
def test_an_include_above_the_file_area_fails_the_check(tmp_path, files, problem):
    write_tree(tmp_path, files)
    problems, status = check(tmp_path)
    assert status == 1
    assert len(problems) == 1 and problem in problems[0], problems


@pytest.mark.parametrize("folder", ["llm", "stores"])
def test_a_python_test_folder_not_named_after_an_area_fails_the_check(tmp_path, folder):
    (tmp_path / "tests" / folder).mkdir(parents=True)
    problems, status = check(tmp_path)
    assert status == 1
    assert problems == [problems[0]] and problems[0].startswith(f"tests/{folder}:")


def test_includes_of_the_own_area_below_and_the_binding_core_pass(tmp_path):
    write_tree(tmp_path, {
        "src/agents/bind_engine_tool_control.cpp": [
            "agents/bindings.hpp", "graph/bind_engine.hpp", "model/chat_lists.hpp", "module/holders.hpp",
            "tovaline/agents/agents.hpp", "tovaline/graph/engine.hpp", "tovaline/core/json.hpp"],
        "src/module/module.cpp": ["module/initialisers.hpp", "tovaline/core/runtime.hpp"],
        "src/testing/testing_module.cpp": ["a2a/bind_a2a.hpp", "graph/test_nodes.hpp", "tovaline/mcp/errors.hpp"],
        "engine/src/graph/task_runner.cpp": ["task_runner.hpp", "tovaline/checkpoint/checkpoint.hpp"],
        "engine/tests/mcp/protocol_test.cpp": ["../src/mcp/protocol.hpp", "http/local_server.hpp", "temp_dir.hpp"],
    })
    for folder in ("core", "model", "checkpoint", "module", "examples", "stress", "__pycache__"):
        (tmp_path / "tests" / folder).mkdir(parents=True)
    problems, _ = check(tmp_path)
    assert problems == []


def test_this_checkout_passes():
    problems, status = check(REPO)
    assert (problems, status) == ([], 0)
