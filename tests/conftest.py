"""Shared fixtures for the Python surface tests."""

import pytest


@pytest.fixture(scope="session")
def native():
    from tovaline_engine import _tovaline

    return _tovaline


@pytest.fixture(scope="session")
def internals(native):
    """The test-only module that reaches binding internals (built beside the tests, never installed)."""
    import _tovaline_testing

    return _tovaline_testing
