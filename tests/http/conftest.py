"""Fixtures of the HTTP provider tests."""

import pytest
from http_server import ModelServer


@pytest.fixture
def model_server():
    server = ModelServer()
    yield server
    server.close()
