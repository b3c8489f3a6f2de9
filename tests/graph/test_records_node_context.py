"""NodeContext: provider, tools, model, instructions and settings for a graph's nodes."""

import gc
import weakref

import pytest


@pytest.fixture
def provider_class(native):
    class EchoProvider(native.Provider):
        def complete(self, params):
            return native.ChatCompletion()

    return EchoProvider


def test_defaults_and_positional_arguments(native, provider_class):
    empty = native.NodeContext()
    assert empty.provider is None and empty.model == "" and empty.instructions == ""
    assert empty.extra_config == {}
    assert not hasattr(empty, "_pyprovider") and not hasattr(empty, "_pytools")

    provider = provider_class()
    context = native.NodeContext(provider, [], "model-a", "be brief", {"k": [1]})
    assert context.provider is provider
    assert (context.model, context.instructions, context.extra_config) == ("model-a", "be brief", {"k": [1]})
    assert native.NodeContext(extra_config=None).extra_config is None


def test_extra_config_is_a_fresh_copy(native):
    context = native.NodeContext(extra_config={"k": 1})
    context.extra_config["k"] = 2
    assert context.extra_config == {"k": 1}
    assert context.extra_config is not context.extra_config


@pytest.mark.parametrize(
    "arguments",
    [
        {"provider": 1},
        {"tools": "abc"},
        {"tools": [object()]},
        {"tools": None},
        {"model": 1},
        {"instructions": None},
    ],
)
def test_arguments_of_the_wrong_kind_make_no_context(native, arguments):
    with pytest.raises(TypeError):
        native.NodeContext(**arguments)


def test_bound_tools_are_kept_apart_from_pytools(native, internals):
    search, fetch = internals.engine_tool("search"), internals.engine_tool("fetch")
    context = native.NodeContext(tools=(tool for tool in [search, fetch]))
    assert len(context._given_tools) == 2
    assert context._given_tools[0] is search and context._given_tools[1] is fetch
    assert not hasattr(context, "_pytools")
    assert not hasattr(native.NodeContext(tools=()), "_given_tools")


def test_pytools_is_an_attribute_of_the_object_like_any_assigned_one(native):
    context = native.NodeContext()
    tools = [object()]
    context._pytools = tools
    assert context._pytools is tools and vars(context)["_pytools"] is tools
    context._pytools = None
    assert context._pytools is None
    del context._pytools
    assert not hasattr(context, "_pytools") and "_pytools" not in vars(context)
    with pytest.raises(AttributeError, match="'NodeContext' object has no attribute '_pytools'"):
        del context._pytools


def test_provider_setter_keeps_the_python_provider_alive(native, provider_class):
    first = provider_class()
    context = native.NodeContext(first)
    watch_first = weakref.ref(first)
    second = provider_class()
    watch_second = weakref.ref(second)
    context.provider = second
    assert context._pyprovider is second and context.provider is second
    del first, second
    gc.collect()
    assert watch_first() is not None, "the constructor's tie lasts as long as the context"
    assert watch_second() is not None, "_pyprovider holds the last provider set"
    context.provider = None
    assert context.provider is None and context._pyprovider is None


def test_provider_setter_refuses_non_providers_and_changes_nothing(native, provider_class):
    provider = provider_class()
    context = native.NodeContext()
    context.provider = provider
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
        context.provider = 42
    assert context.provider is provider and context._pyprovider is provider


def test_strings_and_attributes(native):
    context = native.NodeContext()
    context.model = b"\xff"
    with pytest.raises(UnicodeDecodeError):
        context.model
    context.model = bytearray(b"m")
    assert context.model == "m"
    context.anything = [1]
    assert context.anything == [1]


@pytest.mark.parametrize(
    "error, compiles",
    [(RuntimeError("tool registry unavailable"), False), (AttributeError("no tools"), True)],
    ids=["other-error-propagates", "attribute-error-means-absent"],
)
def test_a_pytools_property_that_raises_is_not_taken_for_absent(native, error, compiles):
    class Context(native.NodeContext):
        @property
        def _pytools(self):
            raise error

    definition = {"nodes": {}, "edges": [{"from": "__start__", "to": "__end__"}]}
    if compiles:
        native.GraphEngine.compile(definition, Context())
    else:
        with pytest.raises(RuntimeError, match="tool registry unavailable"):
            native.GraphEngine.compile(definition, Context())
