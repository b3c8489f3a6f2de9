"""Fixtures of the checkpoint store tests: store factories over every kind of
store, and a PostgreSQL database per test on a throwaway cluster.

The cluster is the one whose URI is in TOVALINE_TEST_PG_URI (`make test` runs
pytest under scripts/with-postgres, which sets it); without it, one is started
for this session and stopped at its end.
"""

import os
import pathlib
import subprocess
import uuid

import pytest
from pg_helpers import psql, with_database

REPO = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def pg_cluster():
    uri = os.environ.get("TOVALINE_TEST_PG_URI")
    if uri:
        yield uri
        return
    started = subprocess.run(
        [str(REPO / "scripts" / "postgres-start")], capture_output=True, text=True, check=True, timeout=120
    )
    settings = dict(line.split("=", 1) for line in started.stdout.splitlines() if "=" in line)
    os.environ["TOVALINE_TEST_PG_URI"] = settings["TOVALINE_TEST_PG_URI"]  # child processes use it too
    try:
        yield settings["TOVALINE_TEST_PG_URI"]
    finally:
        del os.environ["TOVALINE_TEST_PG_URI"]
        subprocess.run([str(REPO / "scripts" / "postgres-stop"), settings["TOVALINE_TEST_PG_DIR"]], timeout=120)


class PgDatabase:
    def __init__(self, cluster_uri):
        self.cluster_uri = cluster_uri
        self.name = f"tovaline_py_{os.getpid()}_{uuid.uuid4().hex[:10]}"
        self.uri = with_database(cluster_uri, self.name)

    def query(self, sql):
        return psql(self.uri, sql)

    def terminate_sessions(self):
        psql(
            self.cluster_uri,
            "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
            f"WHERE datname = '{self.name}' AND pid <> pg_backend_pid()",
        )


@pytest.fixture
def pg_database(pg_cluster):
    """A fresh database of its own for one test (dropped afterwards, sessions and all)."""
    database = PgDatabase(pg_cluster)
    psql(pg_cluster, f"CREATE DATABASE {database.name}")
    try:
        yield database
    finally:
        psql(pg_cluster, f"DROP DATABASE IF EXISTS {database.name} WITH (FORCE)")


@pytest.fixture
def sqlite_path(tmp_path):
    return str(tmp_path / "checkpoints.db")


@pytest.fixture(params=["sqlite", "postgres"])
def durable(request):
    """(kind, location) of a durable store that other processes can open."""
    if request.param == "sqlite":
        return "sqlite", str(request.getfixturevalue("tmp_path") / "shared.db")
    return "postgres", request.getfixturevalue("pg_database").uri
