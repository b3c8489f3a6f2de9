"""What goes out and what is read back does not depend on the process's
numeric locale: under one whose decimal point is a comma, a request still says
0.7 and a delay of 1500.5 ms is still read."""

import locale
import os
import shutil
import subprocess

import pytest
from http_server import Reply
from http_wire import DIALECTS, KEY

from tovaline_engine import _tovaline as tv


@pytest.fixture(scope="module")
def comma_decimal_locale(tmp_path_factory):
    """Switches LC_NUMERIC to German (decimal comma), made into a private
    directory, for the test; the process's locale is restored after it."""
    if shutil.which("localedef") is None:
        pytest.skip("needs localedef to make a locale")
    directory = tmp_path_factory.mktemp("locales")
    made = subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", str(directory / "de_DE.UTF-8")],
                          capture_output=True)
    if made.returncode not in (0, 1) or not (directory / "de_DE.UTF-8").exists():  # 1: made, with warnings
        pytest.skip("this system cannot make the de_DE locale")
    previous_path = os.environ.get("LOCPATH")
    previous = locale.setlocale(locale.LC_NUMERIC)
    os.environ["LOCPATH"] = str(directory)
    try:
        locale.setlocale(locale.LC_NUMERIC, "de_DE.UTF-8")
        assert locale.localeconv()["decimal_point"] == ","
        yield
    finally:
        locale.setlocale(locale.LC_NUMERIC, previous)
        if previous_path is None:
            del os.environ["LOCPATH"]
        else:
            os.environ["LOCPATH"] = previous_path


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
