"""What the doc blocks leave to the reader, filled in for the tests: the one table.

A page marks such a block with `<!-- run with: ... -->` (see doc_pages.py).
Everything here is local: model and agent services are the tests' own servers
on 127.0.0.1 speaking the real wire formats, files live in the current folder
(the test's temporary one).
"""

import functools
import importlib
import os
import pathlib
import sys

import tovaline as tv

TESTS = pathlib.Path(__file__).resolve().parents[1]


def _test_module(folder, name):
    """A helper module of another test folder (its local servers)."""
    if str(TESTS / folder) not in sys.path:
        sys.path.insert(0, str(TESTS / folder))
    return importlib.import_module(name)


_closers = []


class _SameReplyEveryTime:
    """A model server's reply queue that never runs out: the same answer, whole
    or streamed as the request asks. The server records a request before it
    takes its reply, so the latest request is the one being answered (no doc
    block sends a whole and a streamed request at the same time)."""

    def __init__(self, server):
        self.server = server
        self.wire = _test_module("http", "http_wire").OpenAIChat()

    def __bool__(self):
        return True

    def pop(self, index):
        Reply = _test_module("http", "http_server").Reply
        with self.server.arrived:
            asked = self.server.requests[-1].json or {}
        return Reply(stream=self.wire.text_stream()) if asked.get("stream") else Reply(body=self.wire.text_reply())


@functools.cache
def model_server():
    server = _test_module("http", "http_server").ModelServer()
    server.replies = _SameReplyEveryTime(server)
    _closers.append(server.close)
    return server


@functools.cache
def agent_server():
    server = _test_module("a2a", "a2a_agents").AgentServer()
    _closers.append(server.close)
    return server


def provider():
    return tv.OpenAIProvider(api_key="sk-docs", base_url=model_server().url, allow_insecure_loopback=True,
                             default_model="m")


def definition():
    """A one-step agent: the model answers the conversation in `messages`."""
    return {"channels": {"messages": {"reducer": "append", "default": []}},
            "nodes": {"agent": {"type": "llm_call"}},
            "edges": [{"from": "__start__", "to": "agent"}, {"from": "agent", "to": "__end__"}]}


def ctx():
    return tv.NodeContext(provider=value("provider"), model="m")


def engine():
    return tv.GraphEngine.compile(value("definition"), value("ctx"))


def stdio_mcp_server():
    """A script that serves the MCP tests' server over stdio."""
    script = pathlib.Path("my_server.py").resolve()
    server = TESTS / "mcp" / "mcp_server.py"
    script.write_text(f"import runpy, sys\nsys.argv = [{str(server)!r}, 'stdio']\n"
                      f"runpy.run_path({str(server)!r}, run_name='__main__')\n")
    return str(script)


def dsl_shape_example():
    """The definition docs/dsl.md shows first, written where its next block reads it."""
    page = (TESTS.parent / "docs" / "dsl.md").read_text()
    shape = page[page.index("```json\n") + len("```json\n"):]
    path = pathlib.Path("triage.json").resolve()
    path.write_text(shape[:shape.index("```")])
    return str(path)


# What a page names in `run with` -> what stands in for it.
GIVEN = {
    "provider": provider,  # a model provider: a chat-completions service on 127.0.0.1
    "definition": definition,
    "ctx": ctx,
    "engine": engine,
    "OPENAI_API_KEY": lambda: "sk-docs-openai",
    "ANTHROPIC_API_KEY": lambda: "sk-docs-anthropic",
    # a local model server's URL, a remote agent's, a server script, a definition file
    '"http://127.0.0.1:11434/v1"': lambda: model_server().url,
    '"https://agents.example.com/travel"': lambda: agent_server().url("echo"),
    '"my_server.py"': stdio_mcp_server,
    '"triage.json"': dsl_shape_example,
}


@functools.cache
def value(name):
    return GIVEN[name]()


def fill(code, names, namespace, where):
    """The block's code with its placeholders filled in; its variables and
    environment variables set."""
    for name in names:
        if name not in GIVEN:
            raise KeyError(f"{where}: nothing in doc_given.GIVEN fills in {name}")
        if name.startswith('"'):
            if name not in code:
                raise ValueError(f"{where}: the block does not hold {name}")
            code = code.replace(name, repr(value(name)))
        elif name.isupper():
            os.environ[name] = value(name)
        else:
            namespace[name] = value(name)
    return code


def close():
    while _closers:
        _closers.pop()()

