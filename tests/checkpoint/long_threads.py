"""What the long-thread tests and bench/bench_long_threads.py share: messages
of incompressible text (a store that compresses values saves nothing on them),
a conversation graph whose one node replies to each turn, and the size of the
C heap (where the engine and its in-memory store keep their values)."""

import base64
import ctypes
import os

MESSAGE_BYTES = 2000


def message(role):
    return {"role": role, "content": base64.b64encode(os.urandom(MESSAGE_BYTES * 3 // 4)).decode()}


def conversation(node_type):
    """An `append` channel of messages; node `reply` (of `node_type`) answers each turn once."""
    return {
        "name": "conversation",
        "channels": {"messages": {"reducer": "append", "default": []}},
        "nodes": {"reply": {"type": node_type}},
        "edges": [{"from": "__start__", "to": "reply"}, {"from": "reply", "to": "__end__"}],
    }


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]


def heap_bytes():
    """Bytes the C heap holds now (every arena, and blocks mapped on their own)."""
    libc = ctypes.CDLL("libc.so.6")
    libc.mallinfo2.restype = _MallInfo2
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd
