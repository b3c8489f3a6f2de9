"""Every Python block of the README and the docs runs as printed: each page in a
child process, its blocks in order, with what the reader supplies filled in by
doc_given.py."""

import pathlib

import pytest
from doc_pages import PAGES, python_blocks, runnable_pages

HERE = pathlib.Path(__file__).resolve().parent

# What a page prints, where the page says what it prints.
PRINTED = {"README.md": "Hello, Ada!\n", "nodes.md": "12\n"}


@pytest.mark.parametrize("page", runnable_pages(), ids=lambda page: page.name)
def test_the_page_runs(run_python, page):
    done = run_python(str(HERE / "doc_pages.py"), str(page))

    assert done.returncode == 0, done.stderr
    if page.name in PRINTED:
        assert done.stdout == PRINTED[page.name]


@pytest.mark.parametrize("page", PAGES, ids=lambda page: page.name)
def test_a_block_left_unrun_says_why(page):
    skipped = [block for block in python_blocks(page) if block.not_run is not None]
    assert all(block.not_run.strip() for block in skipped)
