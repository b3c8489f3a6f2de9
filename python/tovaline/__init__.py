"""tovaline: the public Python surface of the Tovaline graph engine.

Re-exports every public symbol of the native module, the package's exception
and tool classes, and defines ``GraphNode``, the base class of Python node types.
"""

from tovaline_engine import AsyncTool, NodeInterrupt, RateLimitError
from tovaline_engine import _tovaline as _native

from .node import GraphNode

globals().update({name: value for name, value in vars(_native).items() if not name.startswith("_")})

__version__ = _native.__version__
__all__ = sorted(
    [name for name in vars(_native) if not name.startswith("_")]
    + ["AsyncTool", "GraphNode", "NodeInterrupt", "RateLimitError"]
)
