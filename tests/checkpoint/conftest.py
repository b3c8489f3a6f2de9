"""Fixtures of the checkpoint store tests: store factories over every kind of
store (the PostgreSQL database per test is tests/conftest.py's)."""

import pytest


@pytest.fixture
def sqlite_path(tmp_path):
    return str(tmp_path / "checkpoints.db")


@pytest.fixture(params=["sqlite", "postgres"])
def durable(request):
    """(kind, location) of a durable store that other processes can open."""
    if request.param == "sqlite":
        return "sqlite", str(request.getfixturevalue("tmp_path") / "shared.db")
    return "postgres", request.getfixturevalue("pg_database").uri
