"""The loopback model server the stress workload and many tests ask: a
connection the client keeps alive serves request after request."""

import http.client
import json
import urllib.parse

import pytest


@pytest.mark.parametrize("stream", [False, True])
def test_a_kept_alive_connection_serves_each_request_after_a_held_one(waiting_model_server, stream):
    # Each request is held until one is open (at once, here), watching meanwhile
    # for the client to hang up; that watch must be over before the next request is read.
    server = waiting_model_server(answer_when_open=1)
    address = urllib.parse.urlsplit(server.base_url)
    connection = http.client.HTTPConnection(address.hostname, address.port, timeout=30)
    body = json.dumps({"model": "m", "stream": stream, "messages": [{"role": "user", "content": "ping"}]})
    try:
        for _ in range(3):
            connection.request("POST", address.path + "/chat/completions", body,
                               {"Content-Type": "application/json"})
            reply = connection.getresponse()
            assert reply.status == 200
            assert b"po" in reply.read()
    finally:
        connection.close()
    assert server.stats()["answered"] == 3
