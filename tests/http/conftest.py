"""Fixtures of the HTTP provider tests."""

import pytest
from http_server import ModelServer
from ws_server import WsServer


@pytest.fixture
def model_server():
    server = ModelServer()
    yield server
    server.close()


@pytest.fixture
def ws_server():
    server = WsServer()
    yield server
    server.close()
