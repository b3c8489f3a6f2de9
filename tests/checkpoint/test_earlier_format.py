"""A thread written by the earlier storage format (every channel value whole,
schema SQLite 3 / PostgreSQL 2) reads and continues with this engine.

The files in data/ were written by that engine: graph_fixtures.chain() run
for three turns of thread "earlier", each with input {"trail": ["user-N"]} and
resume_if_exists, giving 12 checkpoints (the input and a, b, c per turn).
earlier_format.sqlite is the SQLite file; earlier_format.postgres.sql is
pg_dump's plain text of the PostgreSQL database.
"""

import pathlib
import shutil
import subprocess

import pytest

import tovaline as tv

import graph_fixtures

DATA = pathlib.Path(__file__).parent / "data"
THREAD = "earlier"


def turn(n):
    return [f"user-{n}", "a", "b", "c"]


def trail_after(turns):
    return [element for n in range(1, turns + 1) for element in turn(n)]


@pytest.fixture(scope="module", autouse=True)
def registered_node_type():
    graph_fixtures.register()


@pytest.fixture(params=["sqlite", "postgres"])
def earlier_store(request, tmp_path):
    """(a store over a copy of the earlier file or database, a way to open it again)"""
    if request.param == "sqlite":
        path = tmp_path / "earlier.sqlite"
        shutil.copy(DATA / "earlier_format.sqlite", path)
        return lambda: tv.SqliteCheckpointStore(str(path))
    database = request.getfixturevalue("pg_database")
    subprocess.run(
        ["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", database.uri, "-f", str(DATA / "earlier_format.postgres.sql")],
        check=True, capture_output=True, timeout=60,
    )
    return lambda: tv.PostgresCheckpointStore(database.uri, 2)


def expect_history(store, turns):
    """Every checkpoint of the thread reads back whole: newest first, each a prefix of the last trail."""
    whole = trail_after(turns)
    history = store.list(THREAD, 1000)
    assert [c.channel_values["trail"] for c in history] == [whole[:n] for n in range(len(whole), 0, -1)]
    for checkpoint in history:
        assert store.load_by_id(checkpoint.id).channel_values == checkpoint.channel_values


def test_a_thread_of_the_earlier_format_reads_and_continues(earlier_store):
    store = earlier_store()
    expect_history(store, 3)
    engine = tv.GraphEngine.compile(graph_fixtures.chain(), tv.NodeContext(), store)
    for n in (4, 5):
        result = engine.run(tv.RunConfig(thread_id=THREAD, input={"trail": [f"user-{n}"]}, resume_if_exists=True))
        assert result.output["trail"] == trail_after(n)
    expect_history(store, 5)
    # Opened again (the schema is current now), the history is the same.
    expect_history(earlier_store(), 5)
    assert engine.get_state(THREAD)["channels"]["trail"]["value"] == trail_after(5)

