"""Every Python block of the README and the docs runs as printed: each page in a
child process, its blocks in order, with what the reader supplies filled in by
doc_given.py."""

import pathlib

import pytest
from doc_given import fill
from doc_pages import python_blocks, runnable_pages

HERE = pathlib.Path(__file__).resolve().parent

# What a page prints, where the page says what it prints.
PRINTED = {"README.md": "Hello, Ada!\n", "nodes.md": "12\n", "lists.md": "new\n",
           "artifacts.md": "https://cdn.example.com/lighthouse.png image/png 48213\n"}


@pytest.mark.parametrize("page", runnable_pages(), ids=lambda page: page.name)
def test_the_page_runs(run_python, page):
    done = run_python(str(HERE / "doc_pages.py"), str(page))

    assert done.returncode == 0, done.stderr
    if page.name in PRINTED:
        assert done.stdout == PRINTED[page.name]


def test_markers_say_how_a_block_runs(tmp_path):
    page = tmp_path / "page.md"
    page.write_text("<!-- not run: it needs a GPU -->\n```python\ntrain()\n```\n\n"
                    "<!-- run with: provider, \"my_server.py\" -->\n```python\nprint(provider)\n```\n")

    shown, run = python_blocks(page)

    assert (shown.not_run, shown.given, shown.line) == ("it needs a GPU", (), 3)
    assert (run.not_run, run.given, run.code) == (None, ("provider", '"my_server.py"'), "print(provider)\n")


@pytest.mark.parametrize("text", [
    "<!-- not run: -->\n```python\npass\n```\n",
    "<!-- not run: why -->\n\n```python\npass\n```\n",
    "<!-- run with: provider -->\n```json\n{}\n```\n",
    "<!-- run with: provider -->\n",
], ids=["no reason", "not right before", "before another language", "before nothing"])
def test_a_marker_that_would_mean_nothing_is_refused(tmp_path, text):
    page = tmp_path / "page.md"
    page.write_text(text)

    with pytest.raises(ValueError, match="marker"):
        python_blocks(page)


@pytest.mark.parametrize("names, error", [(("nobody_fills_this",), KeyError), (('"my_server.py"',), ValueError)])
def test_a_placeholder_the_harness_cannot_fill_is_refused(names, error):
    with pytest.raises(error):
        fill("print(1)\n", names, {}, where="page.md:1")
