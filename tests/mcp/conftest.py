"""Real MCP servers for the client's tests: the SDK's server over stdio and over
Streamable HTTP on 127.0.0.1 (event-stream and JSON replies)."""

import os
import subprocess
import sys

import pytest

import tovaline as tv

SERVER = os.path.join(os.path.dirname(__file__), "mcp_server.py")
TRANSPORTS = ["stdio", "http-sse", "http-json"]


def stdio_argv(mode=None):
    return [sys.executable, SERVER, "stdio"] + ([mode] if mode else [])


class HttpServer:
    """The test server on a free port of 127.0.0.1, replying in `reply_form` ("sse" or "json")."""

    def __init__(self, reply_form):
        self.process = subprocess.Popen([sys.executable, SERVER, "http", reply_form], stdout=subprocess.PIPE, text=True)
        self.url = f"http://127.0.0.1:{int(self.process.stdout.readline())}/mcp/"

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=30)
        self.process.stdout.close()


@pytest.fixture(scope="module")
def http_servers():
    servers = {}

    def server(form):
        if form not in servers:
            servers[form] = HttpServer(form)
        return servers[form]

    yield server
    for server in servers.values():
        server.close()


@pytest.fixture(params=TRANSPORTS)
def make_client(request, http_servers):
    """Makes clients of one transport; each is closed (its session ended) after the test."""
    made = []

    def make():
        if request.param == "stdio":
            client = tv.mcp.MCPClient(stdio_argv())
        else:
            client = tv.mcp.MCPClient(http_servers(request.param.removeprefix("http-")).url)
        made.append(client)
        return client

    make.transport = request.param
    yield make
    made.clear()


@pytest.fixture
def client(make_client):
    client = make_client()
    client.initialize()
    return client
