"""Python providers: the trampoline, both complete forms, streaming, errors and the interpreter lock."""

import subprocess
import sys
import textwrap
import threading

import pytest

from tovaline_engine import RateLimitError


@pytest.fixture
def Recorder(native):
    """A provider that records the parameters it is given and echoes the last message."""

    class Recorder(native.Provider):
        def __init__(self):
            super().__init__()
            self.seen = []

        def get_name(self):
            return "recorder"

        def complete(self, params):
            self.seen.append(params)
            reply = native.ChatCompletion()
            reply.message.role = "assistant"
            reply.message.content = params.messages[-1].content if len(params.messages) else ""
            return reply

    return Recorder


def test_both_complete_forms_reach_the_python_override(native, Recorder):
    provider = Recorder()
    params = native.CompletionParams(model="m", messages=[native.ChatMessage("user", "one")])
    assert native.Provider.complete(provider, params).message.content == "one"
    assert native.Provider.complete(provider, [{"role": "user", "content": "two"}]).message.content == "two"
    # The override is given a copy: changing it does not reach the caller's record.
    provider.seen[0].model = "changed"
    provider.seen[0].messages.clear()
    assert params.model == "m" and len(params.messages) == 1


def test_the_engine_providers_inherit_both_forms_from_provider(native, Recorder):
    # Both forms are Provider's own, params first: a call fitting neither lists
    # them in that order, and a wrapper reaches a Python provider the same way.
    for engine_provider in (native.RateLimitedProvider, native.OpenAIProvider, native.SchemaProvider):
        assert "complete" not in vars(engine_provider)
    provider = Recorder()
    wrapped = native.RateLimitedProvider(provider)
    assert wrapped.complete([{"role": "user", "content": "wrapped"}]).message.content == "wrapped"
    with pytest.raises(TypeError, match="incompatible function arguments") as refused:
        native.Provider.complete(provider, 42)
    listed = str(refused.value)
    assert listed.index("params: tovaline_engine._tovaline.CompletionParams") < listed.index("messages: ")
    assert len(provider.seen) == 1


def test_convenience_form_builds_default_parameters(native, Recorder):
    provider = Recorder()
    native.Provider.complete(provider, [{"role": "user", "content": "hi"}])
    params = provider.seen[0]
    assert (params.model, params.max_tokens, params.timeout_seconds) == ("", -1, -1)
    assert params.temperature == 0.699999988079071
    assert len(params.tools) == 0
    message = params.messages[0]
    assert (message.role, message.content, message.tool_call_id, message.tool_name) == ("user", "hi", "", "")
    assert len(message.tool_calls) == 0

    native.Provider.complete(provider, [], model=b"raw", temperature=0.5, max_tokens=9)
    params = provider.seen[1]
    assert (params.model, params.temperature, params.max_tokens) == ("raw", 0.5, 9)


@pytest.mark.parametrize(
    "item, expected",
    [
        ({"role": "tool", "content": "42", "tool_call_id": "c1", "tool_name": "calc"}, ("tool", "42", "c1", "calc")),
        ({"role": "user", "tool_calls": [1], "image_urls": ["u"], "other": 3}, ("user", "", "", "")),
        ([("role", "user"), ("content", "pairs")], ("user", "pairs", "", "")),
        ({"content": b"bytes"}, ("", "bytes", "", "")),
    ],
    ids=["all-keys", "unknown-keys-ignored", "key-value-pairs", "bytes-value"],
)
def test_message_dicts_map_to_messages(native, Recorder, item, expected):
    provider = Recorder()
    native.Provider.complete(provider, [item])
    message = provider.seen[0].messages[0]
    assert (message.role, message.content, message.tool_call_id, message.tool_name) == expected
    assert len(message.tool_calls) == 0 and message.image_urls == []


def test_message_and_tool_records_are_copied_whole(native, Recorder):
    provider = Recorder()
    message = native.ChatMessage("assistant", "x", tool_calls=[native.ToolCall("c1", "f")], image_urls=["u"])
    tool = native.ChatTool("search", "finds", {"type": "object"})
    native.Provider.complete(provider, (message,), tools=[tool, {"name": "t2", "parameters": {"a": [1]}}, {"name": "t3"}])
    params = provider.seen[0]
    assert params.messages[0].tool_calls[0].id == "c1" and params.messages[0].image_urls == ["u"]
    assert [(t.name, t.description, t.parameters) for t in params.tools] == [
        ("search", "finds", {"type": "object"}),
        ("t2", "", {"a": [1]}),
        ("t3", "", None),
    ]


@pytest.mark.parametrize(
    "messages, error",
    [
        ({"role": "user"}, TypeError),  # a dict is not a sequence
        (3, TypeError),
        (None, TypeError),
        ("hi", ValueError),  # a str is a sequence; dict("h") fails
        ([{"role": None}], RuntimeError),  # values are cast, never str()-ed
        ([{"content": 3}], RuntimeError),
        ([object()], TypeError),
    ],
)
def test_convenience_form_errors(native, Recorder, messages, error):
    provider = Recorder()
    with pytest.raises(error):
        native.Provider.complete(provider, messages)
    assert provider.seen == []


def test_empty_str_is_a_request_without_messages(native, Recorder):
    provider = Recorder()
    native.Provider.complete(provider, "")
    assert len(provider.seen[0].messages) == 0


def test_none_params_is_a_type_error_and_the_provider_is_not_called(native, Recorder):
    provider = Recorder()
    with pytest.raises(TypeError):
        native.Provider.complete(provider, None)
    with pytest.raises(TypeError):
        provider.complete_stream(None, None)
    assert provider.seen == []


def test_super_complete_reaches_the_engine_base_once(native):
    calls = []

    class Delegating(native.Provider):
        def get_name(self):
            return "delegating"

        def complete(self, params):
            calls.append(1)
            return super().complete(params)

    with pytest.raises(RuntimeError, match="does not implement complete"):
        native.Provider.complete(Delegating(), native.CompletionParams())
    assert calls == [1]


def test_override_results_are_cast_not_converted(native):
    class Returning(native.Provider):
        def __init__(self, value):
            super().__init__()
            self.value = value

        def get_name(self):
            return "returning"

        def complete(self, params):
            return self.value

    with pytest.raises(TypeError):  # None: reference cast error, reported as a failed overload
        native.Provider.complete(Returning(None), native.CompletionParams())
    with pytest.raises(RuntimeError):
        native.Provider.complete(Returning("text"), native.CompletionParams())

    kept = native.ChatCompletion()
    kept.message.content = "kept"
    provider = Returning(kept)
    result = native.Provider.complete(provider, native.CompletionParams())
    assert result.message.content == "kept"
    assert kept.message.content == "kept"  # still intact: a kept result is copied, not moved out
    assert result is not kept


@pytest.mark.parametrize("name, expected", [("plain", "plain"), (b"raw", "raw"), (3, RuntimeError)])
def test_get_name(native, name, expected):
    class Named(native.Provider):
        def get_name(self):
            return name

    if expected is RuntimeError:
        with pytest.raises(RuntimeError):
            native.Provider.get_name(Named())
    else:
        assert native.Provider.get_name(Named()) == expected


def test_pure_virtual_name_and_opaque_tool(native):
    with pytest.raises(RuntimeError, match='^Tried to call pure virtual function "tovaline::Provider::get_name"$'):
        native.Provider().get_name()
    with pytest.raises(TypeError):
        native.Tool()
    assert native.Tool.__doc__.startswith("Abstract callable tool.")
    assert {k for k in vars(native.Tool) if not k.startswith("_")} == set()
    assert issubclass(native.mcp.MCPTool, native.Tool)
    with pytest.raises(TypeError, match="MCPTool: No constructor defined!"):
        native.mcp.MCPTool()


# A subclass's own methods shadow the binding's, so calls that must go through
# the engine (the trampoline) are made as native.Provider.<method>(provider, ...).


class TestStreaming:
    def test_without_override_the_whole_reply_is_one_chunk(self, native, Recorder):
        provider = Recorder()
        chunks = []
        params = native.CompletionParams(messages=[native.ChatMessage("user", "all at once")])
        assert provider.complete_stream(params, chunks.append).message.content == "all at once"
        assert chunks == ["all at once"]
        provider.complete_stream(native.CompletionParams(messages=[native.ChatMessage("user", "")]), chunks.append)
        provider.complete_stream(params, None)
        assert chunks == ["all at once"]

    def test_override_gets_a_copy_and_a_forwarding_callable(self, native):
        class Streaming(native.Provider):
            def get_name(self):
                return "streaming"

            def complete_stream(self, params, on_chunk):
                params.model = "changed"
                on_chunk("a")
                on_chunk(b"b")
                with pytest.raises(TypeError):
                    on_chunk(3)
                reply = native.ChatCompletion()
                reply.message.content = "ab"
                return reply

        chunks = []
        params = native.CompletionParams(model="m")
        assert native.Provider.complete_stream(Streaming(), params, chunks.append).message.content == "ab"
        assert chunks == ["a", "b"] and params.model == "m"
        assert native.Provider.complete_stream(Streaming(), params, None).message.content == "ab"  # to nobody

    def test_on_chunk_must_be_callable(self, native, Recorder):
        provider = Recorder()
        with pytest.raises(TypeError):
            provider.complete_stream(native.CompletionParams(), 3)
        assert provider.seen == []

    def test_a_raising_chunk_callable_propagates(self, native, Recorder):
        def refuse(chunk):
            raise KeyError(chunk)

        params = native.CompletionParams(messages=[native.ChatMessage("user", "boom")])
        with pytest.raises(KeyError, match="boom"):
            Recorder().complete_stream(params, refuse)

    def test_the_request_is_copied_before_the_lock_is_released(self, native):
        # on_chunk runs during the call and clears the caller's messages; the
        # provider keeps reading its own copy.
        class TwoChunks(native.Provider):
            def get_name(self):
                return "two-chunks"

            def complete_stream(self, params, on_chunk):
                on_chunk("first")
                reply = native.ChatCompletion()
                reply.message.content = params.messages[0].content
                return reply

        params = native.CompletionParams(messages=[native.ChatMessage("user", "original")])
        result = native.Provider.complete_stream(TwoChunks(), params, lambda chunk: params.messages.clear())
        assert result.message.content == "original" and len(params.messages) == 0


class TestRateLimitErrorCrossing:
    @pytest.fixture
    def Refusing(self, native):
        class Refusing(native.Provider):
            def __init__(self, error):
                super().__init__()
                self.error = error

            def get_name(self):
                return "refusing"

            def complete(self, params):
                raise self.error

        return Refusing

    class Custom(RateLimitError):
        pass

    class Shouting(RateLimitError):
        def __str__(self):
            return "SLOW DOWN"

    @pytest.mark.parametrize(
        "error, seen",
        [
            (RateLimitError("busy", retry_after_seconds=7), ("busy", 7)),
            (RateLimitError("busy"), ("busy", -1)),
            (Custom("sub", retry_after_seconds=True), ("sub", 1)),
            (Shouting("quiet", retry_after_seconds=2), ("SLOW DOWN", 2)),
        ],
    )
    def test_becomes_the_engine_error_with_its_delay(self, internals, native, Refusing, error, seen):
        assert internals.engine_rate_limit(Refusing(error), native.CompletionParams()) == seen

    def test_without_the_attribute_the_delay_is_unknown(self, internals, native, Refusing):
        error = RateLimitError("gone")
        del error.retry_after_seconds
        assert internals.engine_rate_limit(Refusing(error), native.CompletionParams()) == ("gone", -1)

    def test_a_delay_property_that_raises_replaces_the_error(self, internals, native, Refusing):
        class Broken(RateLimitError):
            @property
            def retry_after_seconds(self):
                raise ZeroDivisionError("delay unknowable")

            @retry_after_seconds.setter
            def retry_after_seconds(self, value):
                pass

        with pytest.raises(ZeroDivisionError, match="delay unknowable"):
            internals.engine_rate_limit(Refusing(Broken("busy", 3)), native.CompletionParams())

    def test_an_unconvertible_delay_is_a_cast_error(self, internals, native, Refusing):
        with pytest.raises(RuntimeError, match="Unable to cast"):
            internals.engine_rate_limit(Refusing(RateLimitError("x", retry_after_seconds=1.5)), native.CompletionParams())

    def test_reaches_python_as_runtime_error_with_its_message(self, native, Refusing):
        with pytest.raises(RuntimeError, match="^busy$"):
            native.Provider.complete(Refusing(RateLimitError("busy", 3)), native.CompletionParams())

    def test_other_exceptions_and_streaming_overrides_pass_unchanged(self, internals, native, Refusing):
        with pytest.raises(KeyError):
            internals.engine_rate_limit(Refusing(KeyError("k")), native.CompletionParams())

        class StreamRefusing(native.Provider):
            def get_name(self):
                return "stream-refusing"

            def complete_stream(self, params, on_chunk):
                raise RateLimitError("not translated", 4)

        with pytest.raises(RateLimitError, match="not translated"):
            native.Provider.complete_stream(StreamRefusing(), native.CompletionParams(), None)

    def test_without_the_package_the_exception_passes_unchanged(self):
        # The binding reaches the package once, at its first use: in a fresh
        # interpreter where it cannot be reached then, the exception passes unchanged.
        script = textwrap.dedent(
            """
            import sys
            import _tovaline_testing as internals
            from tovaline_engine import _tovaline as native, RateLimitError

            class Refusing(native.Provider):
                def get_name(self):
                    return "refusing"

                def complete(self, params):
                    raise RateLimitError("busy", 3)

            sys.modules["tovaline_engine"] = None
            try:
                internals.engine_rate_limit(Refusing(), native.CompletionParams())
            except RateLimitError as error:
                print("unchanged:", error)
            """
        )
        out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
        assert (out.returncode, out.stderr) == (0, "")
        assert out.stdout == "unchanged: busy\n"


def test_the_interpreter_lock_is_released_during_complete(internals, native):
    # The provider blocks until another Python thread opens its gate; that thread
    # can only run if complete() gave up the lock while the provider waits.
    provider = internals.GateProvider()
    params = native.CompletionParams(model="asked")
    def open_once_waiting():
        assert provider.wait_until_entered()
        params.model = "changed meanwhile"
        provider.open()

    opener = threading.Thread(target=open_once_waiting)
    opener.start()
    result = native.Provider.complete(provider, params)
    opener.join(timeout=30)
    assert result.message.content == "opened"
    assert result.stop_reason == "asked"  # the provider read the copy made before the lock was released
    assert params.model == "changed meanwhile"


def test_provider_docstring(native):
    doc = native.Provider.__doc__
    assert doc.startswith("Abstract LLM provider.")
    assert doc.endswith(
        "Construct a concrete subclass directly, e.g. tovaline_engine.llm.OpenAIProvider, when you want "
        "Tovaline's built-in async HTTP path instead."
    )


class TestAwaitedByTheEngine:
    """The engine awaits providers; a Python provider then runs on a pool thread."""

    def test_a_python_provider_answers_an_awaiting_engine(self, internals, native, Recorder):
        params = native.CompletionParams(messages=[native.ChatMessage("user", "awaited")])
        assert internals.await_completion(Recorder(), params, False) == ("awaited", [])
        assert internals.await_completion(Recorder(), params, True) == ("awaited", ["awaited"])

    def test_python_errors_reach_the_awaiting_engine(self, internals, native):
        class Failing(native.Provider):
            def get_name(self):
                return "failing"

            def complete(self, params):
                raise KeyError("from the pool thread")

        with pytest.raises(KeyError, match="from the pool thread"):
            internals.await_completion(Failing(), native.CompletionParams(), False)

    def test_the_process_exits_cleanly_after_pool_calls(self, tmp_path):
        import subprocess

        script = tmp_path / "exit_after_pool.py"
        script.write_text(
            "import _tovaline_testing as internals\n"
            "from tovaline_engine import _tovaline as native\n"
            "class Echo(native.Provider):\n"
            "    def get_name(self): return 'echo'\n"
            "    def complete(self, params):\n"
            "        reply = native.ChatCompletion(); reply.message.content = 'ok'; return reply\n"
            "print(internals.await_completion(Echo(), native.CompletionParams(), False)[0])\n"
        )
        done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=60)
        assert (done.returncode, done.stdout.strip()) == (0, "ok"), done.stderr
