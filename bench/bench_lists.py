"""Live list views: what element objects cost, and what kept ones cost every change."""

import time

from tovaline_engine import _tovaline as tv

APPENDS = 5000


def _per_call_us(action, count):
    start = time.perf_counter()
    for _ in range(count):
        action()
    return (time.perf_counter() - start) / count * 1e6


def _append_cost(kept_views):
    params = tv.CompletionParams(messages=[tv.ChatMessage("user", str(i)) for i in range(kept_views or 1)])
    kept = [params.messages[i] for i in range(kept_views)]  # each is re-pointed after every change
    message = tv.ChatMessage("user", "x")
    cost = _per_call_us(lambda: params.messages.append(message), APPENDS)
    del kept
    return cost


def _append_cost_beside_unrelated_views(unrelated):
    """Appends to an empty list while `unrelated` element objects of another list are alive."""
    other = tv.CompletionParams(messages=[tv.ChatMessage("user", str(i)) for i in range(unrelated or 1)])
    kept = [other.messages[i] for i in range(unrelated)]
    message = tv.ChatMessage("user", "x")
    params = tv.CompletionParams()
    cost = _per_call_us(lambda: params.messages.append(message), 1000)
    del kept
    return cost


def run():
    params = tv.CompletionParams(messages=[tv.ChatMessage("user", str(i)) for i in range(1000)])
    messages = params.messages
    rows = [
        ("lists: read element field (messages[i].content)", _per_call_us(lambda: messages[500].content, 20000), "us/op"),
        ("lists: iterate 1000 messages", _per_call_us(lambda: [m.role for m in messages], 50), "us/op"),
    ]
    for kept in (0, 100, 1000):
        rows.append((f"lists: append with {kept} element objects kept", _append_cost(kept), "us/op"))
    for unrelated in (0, 50000):
        rows.append((f"lists: append beside {unrelated} element objects of another list",
                     _append_cost_beside_unrelated_views(unrelated), "us/op"))
    return rows
