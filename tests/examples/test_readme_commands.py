"""The README's shell blocks as a newcomer types them, on the machine it names:
pyenv's CPython 3.13 beside whatever Python pyenv makes the default. The
newcomer's two make commands are targets; the pip route runs line by line as
written, but for the build itself, which takes minutes and fetches the build
tools (docs/building.md says how to run all of it on a fresh machine)."""

import os
import re
import shutil
import subprocess

import pytest

from conftest import REPO

COMMAND_TIMEOUT_SECONDS = 120


def shell_blocks():
    readme = (REPO / "README.md").read_text(encoding="utf-8")
    return re.findall(r"^```\n(.*?)^```$", readme, re.M | re.S)


def commands(block):
    """The block's command lines, without comments."""
    return [line.split(" #")[0].strip() for line in block.splitlines() if line.split(" #")[0].strip()]


def pip_block():
    blocks = [commands(block) for block in shell_blocks() if "pip install" in block]
    assert len(blocks) == 1, "README.md has no single block with `pip install`"
    return blocks[0]


def run(line, env):
    return subprocess.run(["bash", "-euo", "pipefail", "-c", line], cwd=REPO, env=env, capture_output=True,
                          text=True, timeout=COMMAND_TIMEOUT_SECONDS)


def test_the_newcomer_block_is_make_demo_and_make_test():
    newcomer = commands(shell_blocks()[0])
    assert newcomer == ["make demo", "make test"]
    for command in newcomer:
        planned = subprocess.run([*command.split(), "--dry-run"], cwd=REPO, capture_output=True, text=True,
                                 timeout=COMMAND_TIMEOUT_SECONDS)
        assert planned.returncode == 0, planned.stderr


@pytest.mark.skipif(shutil.which("pyenv") is None, reason="the README's machine has pyenv")
@pytest.mark.reads_make_build
def test_the_pip_block_runs_as_written_but_for_the_build(tmp_path):
    make_venv, install, run_demo = pip_block()
    pyenv_root = subprocess.run(["pyenv", "root"], capture_output=True, text=True, check=True).stdout.strip()
    home = tmp_path / "home"
    home.mkdir()
    env = {name: value for name, value in os.environ.items() if name != "PYTHONPATH"}
    env.update(HOME=str(home), PYENV_ROOT=pyenv_root)

    made = run(make_venv, env)
    assert made.returncode == 0, made.stderr
    venv = home / "tv-env"
    version = subprocess.run([venv / "bin" / "python", "-c", "import sys; print(sys.version_info[:2])"],
                             capture_output=True, text=True, check=True)
    assert version.stdout == "(3, 13)\n"

    # The build line: its job count and its pip, as written; the build is not run.
    build = re.fullmatch(r"CMAKE_BUILD_PARALLEL_LEVEL=\$\((.+)\) ~/tv-env/bin/pip install \.", install)
    assert build, install
    jobs = run(build.group(1), env)
    assert jobs.returncode == 0 and int(jobs.stdout) >= 1, jobs.stderr
    assert (venv / "bin" / "pip").is_file() and (REPO / "pyproject.toml").is_file()

    # What the install leaves behind, the packages importable in the virtualenv,
    # here from the checkout's own build; then the demo runs from outside it.
    site_packages = venv / "lib" / "python3.13" / "site-packages"
    (site_packages / "tovaline-checkout.pth").write_text(str(REPO / "python") + "\n", encoding="utf-8")
    demo = run(run_demo, env)
    assert demo.returncode == 0, demo.stderr
    assert re.search(r"^ +tokens +\d+ before the pause", demo.stdout, re.M), demo.stdout
