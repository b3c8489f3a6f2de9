"""Base class of Python graph nodes."""

from collections.abc import Mapping
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from tovaline_engine._tovaline import NodeContext, NodeInput


class GraphNode:
    """A node type written in Python.

    Register a factory with ``NodeFactory.register_type(type_name, factory)``; the
    engine calls ``factory(name, config, ctx)`` while compiling a graph and expects
    an instance of a subclass. The engine then calls ``run(input)`` on its own
    threads (holding the interpreter lock) each time the node executes:
    ``input.state`` reads the graph state and ``input.ctx`` is the run context.
    ``run`` returns None, a ``ChannelWrite``, a ``Send``, a ``Command``, a
    ``NodeResult``, or an iterable of ``ChannelWrite`` / ``Send`` / ``Command``
    (at most one ``Command``). Raise ``NodeInterrupt`` to pause for a human.
    """

    def __init__(self, name: str = "", config: Mapping[str, Any] | None = None,
                 context: "NodeContext | None" = None) -> None:
        self.name = name
        self.config = dict(config or {})
        self.context = context

    def get_name(self) -> str:
        return self.name

    def run(self, input: "NodeInput") -> Any:
        raise NotImplementedError(f"{type(self).__name__}.run(input) is not implemented")
