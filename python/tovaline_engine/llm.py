"""Model providers and chat records, gathered in one namespace."""

from . import _tovaline

_NAMES = (
    "ChatMessage",
    "ToolCall",
    "ChatTool",
    "CompletionParams",
    "ChatCompletion",
    "Provider",
    "Tool",
    "RateLimitedProvider",
    "OpenAIProvider",
    "SchemaProvider",
)

__all__ = [name for name in _NAMES if hasattr(_tovaline, name)]
globals().update({name: getattr(_tovaline, name) for name in __all__})
