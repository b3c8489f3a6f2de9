"""What goes out and what is read back does not depend on the process's
numeric locale: under one whose decimal point is a comma, a request still says
0.7 and a delay of 1500.5 ms is still read."""

import locale

import pytest
from http_server import Reply
from http_wire import DIALECTS, KEY

from tovaline_engine import _tovaline as tv


@pytest.fixture
def comma_decimal_locale(process_locale):
    process_locale(locale.LC_NUMERIC, "de_DE")
    assert locale.localeconv()["decimal_point"] == ","


def provider(server):
    return tv.SchemaProvider("openai", api_key=KEY, base_url_override=server.url, allow_insecure_loopback=True)


@pytest.mark.parametrize("temperature, sent", [(0.7, 0.7), (1.25, 1.25), (0.0, 0.0)])
def test_temperature_is_sent_as_its_decimal(comma_decimal_locale, model_server, temperature, sent):
    model_server.script(Reply(body=DIALECTS[0].text_reply()))
    provider(model_server).complete(tv.CompletionParams(model="m", messages=[tv.ChatMessage("user", "hi")],
                                                        temperature=temperature))
    assert model_server.requests[0].json["temperature"] == sent


@pytest.mark.parametrize("header, seconds", [({"retry-after-ms": "1500.5"}, 2), ({"retry-after-ms": "250"}, 1)])
def test_retry_after_milliseconds_with_a_decimal_point(comma_decimal_locale, internals, model_server, header, seconds):
    model_server.script(Reply(429, {"error": {"message": "slow down"}}, headers=header))
    params = tv.CompletionParams(model="m", messages=[tv.ChatMessage("user", "hi")])
    assert internals.engine_rate_limit(provider(model_server), params)[1] == seconds
