"""The Python blocks of the README and the docs, and how one page of them runs.

A page's ```python blocks run in order in one namespace, so a block may use what
an earlier block of its page made. The line right before a block may say how it
runs:

    <!-- not run: why -->          the block is shown, never run
    <!-- run with: a, B, "x" -->   the block uses things the reader supplies

Each name of `run with` is an entry of the table in doc_given.py, which fills it
in: an identifier (`provider`) becomes a variable, an upper-case name
(`OPENAI_API_KEY`) an environment variable, and a quoted text (`"my_server.py"`)
is replaced, wherever the block holds it, by the repr of the harness's value (a
local server's URL, a file it wrote).

Run as a script (`python doc_pages.py PAGE`) it runs the blocks of one page in
the current folder; a failing block's traceback names the page and its line.
"""

import dataclasses
import pathlib
import re
import sys

import doc_given

REPO = pathlib.Path(__file__).resolve().parents[2]
PAGES = [REPO / "README.md", *sorted((REPO / "docs").glob("*.md"))]

FENCE = re.compile(r"^```(\S*)\s*$")
MARKER = re.compile(r"^<!--\s*(not run|run with)\s*:(.*?)-->\s*$")


@dataclasses.dataclass
class Block:
    line: int  # of the block's first line of code, counted from 1
    code: str
    not_run: str | None = None  # the reason given
    given: tuple = ()


def python_blocks(page):
    """The ```python blocks of a page, each with what its marker says.

    Raises ValueError for a marker that is not right before a ```python block or
    that gives no reason or no name: a marker that silently means nothing would
    let a block go unrun."""
    lines = page.read_text().split("\n")
    blocks, marker, index = [], None, 0
    while index < len(lines):
        text = lines[index]
        found = MARKER.match(text)
        if found:
            if not found.group(2).strip():
                raise ValueError(f"{page.name}:{index + 1}: a '{found.group(1)}' marker says nothing")
            marker = (found.group(1), found.group(2), index + 1)
            index += 1
            continue
        fence = FENCE.match(text)
        if fence:
            end = next(i for i in range(index + 1, len(lines)) if lines[i].startswith("```"))
            if fence.group(1) == "python":
                block = Block(index + 2, "\n".join(lines[index + 1:end]) + "\n")
                if marker and marker[2] == index:
                    kind, words, _ = marker
                    if kind == "not run":
                        block.not_run = words.strip()
                    else:
                        block.given = tuple(name.strip() for name in words.split(","))
                    marker = None
                blocks.append(block)
            index = end + 1
        else:
            index += 1
        if marker and marker[2] < index:
            raise ValueError(f"{page.name}:{marker[2]}: a marker must be the line right before a ```python block")
    return blocks


def runnable_pages():
    return [page for page in PAGES if any(block.not_run is None for block in python_blocks(page))]


def run_blocks(page, namespace, until=lambda namespace: False):
    """Runs the page's blocks in order in `namespace`, stopping after the block that makes `until` true."""
    for block in python_blocks(page):
        if block.not_run is not None:
            continue
        code = doc_given.fill(block.code, block.given, namespace, where=f"{page.name}:{block.line}")
        # Blank lines in front keep the page's line numbers in a traceback.
        exec(compile("\n" * (block.line - 1) + code, str(page), "exec"), namespace)
        if until(namespace):
            return


def run_page(page):
    try:
        run_blocks(page, {"__name__": "__main__"})
    finally:
        doc_given.close()


def recipe(page_name, *names):
    """The page's own code for `names` (a recipe a test puts to work): its blocks run in order, up to the
    one that defines the last of them. Raises KeyError when the page defines none of that name."""
    namespace = {"__name__": "doc_recipe"}
    run_blocks(REPO / "docs" / page_name, namespace, until=lambda namespace: all(name in namespace for name in names))
    return {name: namespace[name] for name in names}


if __name__ == "__main__":
    run_page(pathlib.Path(sys.argv[1]))
