"""The documentation a newcomer follows: every page reachable from the index, no link leading nowhere."""

import pathlib
import re

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
DOCS = REPO / "docs"
LINK = re.compile(r"\]\(([^)#\s]+)(?:#[^)]*)?\)")


def local_links(page):
    return [target for target in LINK.findall(page.read_text()) if "://" not in target]


def test_the_index_links_every_page():
    linked = {(DOCS / target).resolve() for target in local_links(DOCS / "README.md")}
    unlisted = [page.name for page in sorted(DOCS.glob("*.md")) if page.name != "README.md" and page.resolve() not in linked]
    assert unlisted == []


@pytest.mark.parametrize("page", [REPO / "README.md", *sorted(DOCS.glob("*.md"))], ids=lambda page: page.name)
def test_local_links_lead_to_files(page):
    missing = [target for target in local_links(page) if not (page.parent / target).exists()]
    assert missing == []
