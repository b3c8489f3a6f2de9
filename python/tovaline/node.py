"""Base class of Python graph nodes."""


class GraphNode:
    """A node type written in Python.

    Register a factory with ``NodeFactory.instance().register_type(name, factory)``;
    the factory is called with the node's name, its configuration dict and the
    node context, and returns an instance of a subclass. The engine calls
    ``run(input)`` on its own threads (holding the interpreter lock) each time the
    node executes; ``input.state`` reads the graph state and ``input.ctx`` gives the
    run context. Return a dict of channel updates, a ``ChannelWrite``, a
    ``Command``, ``Send``s, or a ``NodeResult``.
    """

    def __init__(self, name="", config=None, context=None):
        self.name = name
        self.config = dict(config or {})
        self.context = context

    def run(self, input):
        raise NotImplementedError(f"{type(self).__name__}.run(input) is not implemented")
