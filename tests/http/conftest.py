"""Fixtures of the HTTP provider tests."""

import shutil
import ssl
import subprocess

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


@pytest.fixture
def self_signed_tls(tmp_path):
    """A server-side TLS context with a self-signed certificate for 127.0.0.1,
    which a verifying client must refuse."""
    if shutil.which("openssl") is None:
        pytest.skip("needs the openssl tool to make a certificate")
    key, cert = tmp_path / "key.pem", tmp_path / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context
