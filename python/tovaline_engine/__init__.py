"""tovaline_engine: the package that holds the native module ``_tovaline``.

Besides the module it defines the few Python classes that Python code raises or
subclasses to steer the engine; the engine recognises them by name when they
cross from Python into a run.
"""

from . import _tovaline

__version__ = _tovaline.__version__


class RateLimitError(Exception):
    """Raised by a Python provider when the model service refuses for rate limits.

    ``retry_after_seconds`` is the service's hint of how long to wait, or None.
    The engine turns it into its own rate-limit error, which the rate-limited
    provider wrapper retries.
    """

    def __init__(self, message="rate limited", retry_after_seconds=None):
        super().__init__(message)
        self.retry_after_seconds = retry_after_seconds


class NodeInterrupt(Exception):
    """Raised by a graph node to pause the run for a human.

    ``reason`` says why; ``value`` is any JSON-convertible payload handed to the
    caller in ``RunResult.interrupt_value``. Resuming the thread later runs the
    node again with the human's answer.
    """

    def __init__(self, reason="", value=None):
        super().__init__(reason)
        self.reason = reason
        self.value = value


class AsyncTool:
    """Base class marking a Python tool whose ``execute`` may block.

    The engine runs ``execute`` of such tools on its tool thread pool (sized by
    ``TOVALINE_TOOL_THREADS``) instead of the thread that runs the node, so a
    slow tool does not hold up its siblings.
    """


__all__ = ["AsyncTool", "NodeInterrupt", "RateLimitError", "_tovaline", "llm"]

from . import llm  # noqa: E402  (needs _tovaline, imported above)
