"""The mcp submodule, MCPClientConfig and the records a client hands back."""

import datetime
import sys

import pytest

import tovaline as tv
from conftest import stdio_argv

mcp = tv.mcp


def test_submodule_is_the_registered_module():
    native = tv._native
    assert sys.modules[native.__name__ + ".mcp"] is native.mcp
    assert mcp.__doc__.startswith("MCP (Model Context Protocol) client")
    assert issubclass(mcp.MCPError, RuntimeError)
    assert mcp.MCPClient.__module__ == native.__name__ + ".mcp"


def test_new_config_defaults():
    config = mcp.MCPClientConfig()
    assert config.request_timeout == datetime.timedelta(seconds=30)
    assert config.headers == []


@pytest.mark.parametrize(
    "value, stored",
    [
        (2.5, datetime.timedelta(milliseconds=2500)),
        (datetime.timedelta(microseconds=1500), datetime.timedelta(milliseconds=1)),
        (datetime.timedelta(microseconds=-1500), datetime.timedelta(milliseconds=-1)),
        (datetime.timedelta(days=2, seconds=3), datetime.timedelta(days=2, seconds=3)),
        (datetime.timedelta(microseconds=-500), datetime.timedelta(0)),
        # Beyond what microseconds in 64 bits can count, yet whole in milliseconds.
        (datetime.timedelta.max, datetime.timedelta.max - datetime.timedelta(microseconds=999)),
        (datetime.timedelta.min, datetime.timedelta.min),
    ],
)
def test_request_timeout_conversions(value, stored):
    config = mcp.MCPClientConfig()
    config.request_timeout = value
    assert config.request_timeout == stored


@pytest.mark.parametrize("value, error", [(3, TypeError), (None, TypeError), ("1", TypeError),
                                          (float("inf"), ValueError), (float("nan"), ValueError), (1e300, ValueError)])
def test_request_timeout_refusals_keep_the_old_value(value, error):
    config = mcp.MCPClientConfig()
    config.request_timeout = 1.0
    with pytest.raises(error):
        config.request_timeout = value
    assert config.request_timeout == datetime.timedelta(seconds=1)


def test_headers_read_back_as_tuples_and_reads_are_copies():
    config = mcp.MCPClientConfig()
    config.headers = [("Authorization", "Bearer t"), ["X-Two", "2"]]
    assert config.headers == [("Authorization", "Bearer t"), ("X-Two", "2")]
    config.headers.append(("X-Three", "3"))
    assert len(config.headers) == 2


@pytest.mark.parametrize("value", ["Authorization: x", [("a", "b", "c")], [("a",)], None, [("a", 1)]])
def test_malformed_headers_are_refused(value):
    config = mcp.MCPClientConfig()
    config.headers = [("a", "b")]
    with pytest.raises(TypeError):
        config.headers = value
    assert config.headers == [("a", "b")]


@pytest.mark.parametrize("cls", ["InitializeResult", "ToolDefinition", "ListToolsPage", "CallToolResult", "MCPTool"])
def test_engine_records_have_no_constructor(cls):
    with pytest.raises(TypeError, match=f"{cls}: No constructor defined!"):
        getattr(mcp, cls)()


@pytest.fixture(scope="module")
def page():
    client = mcp.MCPClient(stdio_argv())
    return client.list_tools()


def test_record_fields_are_snapshots(page):
    echo, add = page.tools[0], page.tools[1]
    assert (echo.name, echo.title, echo.description) == ("echo", "Echo", "Returns its text.")
    assert add.title == "" and echo.output_schema is None and echo.icons is None
    assert add.output_schema == {"type": "object", "properties": {"sum": {"type": "number"}}}
    assert add.annotations["readOnlyHint"] is True and add.meta == {"origin": "tests"}
    first, second = echo.input_schema, echo.input_schema
    assert first == second and first is not second
    first["changed"] = True
    assert "changed" not in echo.input_schema
    assert echo.raw["name"] == "echo"
    with pytest.raises(AttributeError):
        echo.name = "other"


def test_a_tool_view_outlives_its_page():
    client = mcp.MCPClient(stdio_argv())
    view = client.list_tools().tools[2]
    del client
    assert view.name == "fail"


def test_call_tool_result_is_read_only(page):
    client = mcp.MCPClient(stdio_argv())
    result = client.call_tool_result("echo", {"text": "x"})
    with pytest.raises(AttributeError):
        result.is_error = True
