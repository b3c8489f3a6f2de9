"""Long-term store: cost of InMemoryStore operations called from Python."""

import time

from tovaline_engine import _tovaline as native

ITEMS = 10_000


def per_call_us(fn, calls):
    start = time.perf_counter()
    for i in range(calls):
        fn(i)
    return (time.perf_counter() - start) / calls * 1e6


def run():
    store = native.InMemoryStore()
    value = {"theme": "dark", "langs": ["en", "fr"], "visits": 3}
    put = per_call_us(lambda i: store.put(["users", f"u{i % 100}", "prefs"], f"k{i}", value), ITEMS)
    overwrite = per_call_us(lambda i: store.put(["users", f"u{i % 100}", "prefs"], f"k{i}", value), ITEMS)
    get = per_call_us(lambda i: store.get(["users", f"u{i % 100}", "prefs"], f"k{i}"), ITEMS)
    miss = per_call_us(lambda i: store.get(["users", "nobody"], f"k{i}"), ITEMS)
    search = per_call_us(lambda i: store.search(["users", f"u{i % 100}"], 100), 1_000)
    namespaces = per_call_us(lambda i: store.list_namespaces(["users"]), 1_000)
    return [
        ("store: put new item (10k items held)", put, "us/call"),
        ("store: overwrite item", overwrite, "us/call"),
        ("store: get hit", get, "us/call"),
        ("store: get miss", miss, "us/call"),
        ("store: search one user (100 items)", search, "us/call"),
        ("store: list_namespaces (100 namespaces)", namespaces, "us/call"),
    ]
