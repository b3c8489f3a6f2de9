"""tovaline_engine: the package that holds the native module ``_tovaline``.

Besides the module it defines the few Python classes that Python code raises or
subclasses to steer the engine; the engine recognises them by name when they
cross from Python into a run.
"""

from typing import TYPE_CHECKING, Any, Protocol

from . import _tovaline

if TYPE_CHECKING:
    from ._tovaline import ChatTool

__version__ = _tovaline.__version__


class RateLimitError(Exception):
    """Raised by a Python provider when the model service refuses for rate limits.

    ``retry_after_seconds`` is the service's hint of how long to wait, or None.
    The engine turns it into its own rate-limit error, which the rate-limited
    provider wrapper retries.
    """

    def __init__(self, message: str = "rate limited", retry_after_seconds: float | None = None) -> None:
        super().__init__(message)
        self.retry_after_seconds = retry_after_seconds


class NodeInterrupt(Exception):
    """Raised by a graph node to pause the run for a human.

    ``reason`` says why; ``value`` is any JSON-convertible payload handed to the
    caller in ``RunResult.interrupt_value``. Resuming the thread later runs the
    node again with the human's answer.
    """

    def __init__(self, reason: str = "", value: Any = None) -> None:
        super().__init__(reason)
        self.reason = reason
        self.value = value


class ThreadBusyError(RuntimeError):
    """Raised by a run, resume or state edit of a thread whose turn is running.

    Another run holds the thread (in this process, or in another process
    sharing the store): nothing of the refused call ran or was saved. A service
    answers the request as busy, or tries again once the turn has ended.
    ``thread_id`` names the thread. ``owner`` is ``"running"`` while the
    turn holding it is heard from (always so for a turn in this process), or
    ``"unresponsive"`` once it stopped renewing its claim (frozen, cut off, or
    in a process this one cannot see). ``retry_after`` is the seconds until
    the claim's lease ends unless renewed (a float), or None when the turn is
    held in this process, which has no lease.
    """

    def __init__(self, message: str = "", thread_id: str = "", owner: str = "running",
                 retry_after: "float | None" = None) -> None:
        super().__init__(message)
        self.thread_id = thread_id
        self.owner = owner
        self.retry_after = retry_after


class ThreadClaimLostError(RuntimeError):
    """Raised by a run (or state edit) whose claim on its thread was lost mid-turn.

    Its owner was out of reach for longer than the claim's lease (frozen, cut
    off from the database) or its sessions were all seen to end, and another
    run may hold the thread now: the save that found it out wrote nothing, and
    the run stopped there. The turn was not saved (its earlier checkpoints
    stand); the client may send the request again. ``thread_id`` names the
    thread whose claim was lost (a nested run's parent's).
    """

    def __init__(self, message: str = "", thread_id: str = "") -> None:
        super().__init__(message)
        self.thread_id = thread_id


class ThreadPausedError(RuntimeError):
    """Raised by a run that would start a new turn on a thread paused for a human.

    The pause (at ``node``, saved as ``checkpoint_id``) is answered first, by a
    resume with the human's answer, or the thread is settled; nothing of the
    refused run was saved. ``thread_id`` names the thread.
    """

    def __init__(self, message: str = "", thread_id: str = "", node: str = "", checkpoint_id: str = "") -> None:
        super().__init__(message)
        self.thread_id = thread_id
        self.node = node
        self.checkpoint_id = checkpoint_id


class NotInterruptedError(RuntimeError):
    """Raised by a resume of a thread whose latest checkpoint has no work left.

    There is no pause to answer and no unfinished turn to run: the pause was
    answered already (a second approval), or the turn finished meanwhile.
    Nothing ran. ``thread_id`` names the thread.
    """

    def __init__(self, message: str = "", thread_id: str = "") -> None:
        super().__init__(message)
        self.thread_id = thread_id


class AsyncTool:
    """Base class marking a Python tool whose ``execute`` may block.

    The engine runs ``execute`` of such tools on its tool thread pool (sized by
    ``TOVALINE_TOOL_THREADS``) instead of the thread that runs the node, so a
    slow tool does not hold up its siblings.
    """


class PythonTool(Protocol):
    """The shape of a Python tool, for type checkers: what ``NodeContext._pytools``
    takes besides engine tools.

    A tool need not derive from this class; any object with these three methods
    fits. ``execute`` receives the model's arguments as Python values (after the
    tool gate) and returns the tool's result as ``str`` (``bytes`` are taken byte
    for byte).
    """

    def get_name(self) -> str: ...

    def get_definition(self) -> "ChatTool": ...

    def execute(self, args: dict[str, Any], /) -> str | bytes: ...


__all__ = [
    "AsyncTool", "NodeInterrupt", "NotInterruptedError", "PythonTool", "RateLimitError", "ThreadBusyError",
    "ThreadClaimLostError", "ThreadPausedError", "_tovaline", "llm",
]

from . import llm  # noqa: E402  (needs _tovaline, imported above)
