"""Names that the native module's type stubs use and that it cannot define.

Nothing here runs inside the engine: only a type checker reads this module.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import TYPE_CHECKING, Any, Protocol

if TYPE_CHECKING:
    from ._tovaline import ChatCompletion


class ProviderTakingMessages(Protocol):
    """A provider whose ``complete`` also takes the convenience form.

    ``Provider.complete(messages, ...)`` is declared for this ``self``. The
    engine's own providers fit it; a Python provider overriding ``complete``
    with the ``params`` form alone does not, so a type checker takes that
    override as compatible with ``Provider.complete`` (it compares only the
    forms the subclass fits). Such a provider is called the convenience way
    through a wrapper, ``RateLimitedProvider(provider).complete(messages)``.
    """

    def complete(
        self,
        messages: Sequence[Any],
        model: str = "",
        temperature: float = 0.7,
        max_tokens: int = -1,
        tools: Sequence[Any] = (),
    ) -> ChatCompletion: ...
