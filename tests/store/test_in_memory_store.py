"""InMemoryStore: the engine's reference store."""

import threading

import pytest


@pytest.fixture
def store(native):
    return native.InMemoryStore()


@pytest.fixture
def populated(store):
    # Written out of order on purpose: results come back in namespace, then key order.
    for ns, key, value in [
        (["users", "u2"], "b", 1),
        (["users2"], "x", 2),
        (["users", "u1", "prefs"], "theme", "dark"),
        (["users"], "count", 3),
        (["users", "u1"], "b", 4),
        (["users", "u1"], "a", 5),
        (["u"], "k", 6),
    ]:
        store.put(ns, key, value)
    return store


def paths(items):
    return ["/".join(["", *item.ns, item.key]) for item in items]


def test_is_a_store_and_starts_empty(native, store):
    assert isinstance(store, native.Store)
    assert len(store) == 0
    assert store.list_namespaces() == []
    assert store.get(["users"], "missing") is None


def test_put_overwrite_and_get(store):
    store.put(["users", "u1"], "prefs", {"theme": "dark"})
    first = store.get(["users", "u1"], "prefs")
    assert (first.ns, first.key, first.value) == (["users", "u1"], "prefs", {"theme": "dark"})
    assert first.created_at == first.updated_at > 1_600_000_000_000  # epoch milliseconds

    store.put(ns=["users", "u1"], key="prefs", value="light")
    second = store.get(["users", "u1"], "prefs")
    assert second.value == "light"
    assert second.created_at == first.created_at
    assert second.updated_at >= first.updated_at
    assert len(store) == 1


def test_items_read_back_are_independent(store):
    store.put(["n"], "k", {"a": [1]})
    item = store.get(["n"], "k")
    item.value = "changed"
    item.ns = ["elsewhere"]
    assert store.get(["n"], "k").value == {"a": [1]}
    assert paths(store.search(["n"])) == ["/n/k"]


def test_namespaces_are_segments_not_joined_text(store):
    store.put(["a/b"], "k", "joined")
    store.put(["a", "b"], "k", "segments")
    assert store.get(["a/b"], "k").value == "joined"
    assert store.get(["a", "b"], "k").value == "segments"
    assert store.list_namespaces() == [["a", "b"], ["a/b"]]


@pytest.mark.parametrize(
    "prefix, limit, expected",
    [
        (["users"], 100, ["/users/count", "/users/u1/a", "/users/u1/b", "/users/u1/prefs/theme", "/users/u2/b"]),
        (["u"], 100, ["/u/k"]),
        (["users", "u1"], 100, ["/users/u1/a", "/users/u1/b", "/users/u1/prefs/theme"]),
        (["users"], 2, ["/users/count", "/users/u1/a"]),
        (["users"], 0, []),
        (["nobody"], 100, []),
    ],
)
def test_search_is_segment_wise_ordered_and_limited(populated, prefix, limit, expected):
    assert paths(populated.search(prefix, limit)) == expected


def test_search_limit_default_and_range(store):
    for i in range(150):
        store.put(["many"], f"k{i:03}", i)
    assert len(store.search(["many"])) == 100
    assert len(store.search(ns_prefix=["many"], limit=2**31 - 1)) == 150
    with pytest.raises(TypeError):
        store.search(["u"], 2**31)
    with pytest.raises(TypeError):
        store.search(["u"], 1.0)
    with pytest.raises(ValueError, match="limit must not be negative"):
        store.search(["u"], -1)


@pytest.mark.parametrize(
    "prefix, expected",
    [
        ([], [["u"], ["users"], ["users", "u1"], ["users", "u1", "prefs"], ["users", "u2"], ["users2"]]),
        (["users", "u1"], [["users", "u1"], ["users", "u1", "prefs"]]),
        (["us"], []),
    ],
)
def test_list_namespaces(populated, prefix, expected):
    assert populated.list_namespaces(prefix) == expected


def test_delete_item(populated):
    populated.delete_item(["users", "u2"], "b")
    populated.delete_item(["users", "u2"], "b")  # already gone: nothing to do
    assert populated.get(["users", "u2"], "b") is None
    assert ["users", "u2"] not in populated.list_namespaces()
    assert len(populated) == 6


@pytest.mark.parametrize(
    "ns",
    [("users", "u1"), (s for s in ["users", "u1"]), map(str, ["users", "u1"]), {"users": 0, "u1": 1}.keys()],
    ids=["tuple", "generator", "map", "dict_keys"],
)
def test_namespace_arguments_take_any_sequence_of_str(store, ns):
    store.put(ns, "k", 1)
    assert store.list_namespaces() == [["users", "u1"]]


@pytest.mark.parametrize("ns", ["users", b"users", ["users", 1], None], ids=["str", "bytes", "non_str_segment", "none"])
def test_namespace_arguments_refuse_other_values(store, ns):
    with pytest.raises(TypeError):
        store.put(ns, "k", 1)
    assert len(store) == 0


def test_many_threads_writing_at_once_lose_nothing(store):
    threads_count, items = 8, 200
    start = threading.Barrier(threads_count)

    def writer(t):
        start.wait()
        for i in range(items):
            store.put(["users", f"u{t}"], f"k{i}", {"t": t, "i": i})
            store.put(["shared"], "last", t)

    threads = [threading.Thread(target=writer, args=(t,)) for t in range(threads_count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(store) == threads_count * items + 1
    for t in range(threads_count):
        found = store.search(["users", f"u{t}"], items)
        assert sorted(item.value["i"] for item in found) == list(range(items))


def test_python_subclass_changes_what_python_sees_not_the_engine(native, internals):
    class Shouting(native.InMemoryStore):
        def get(self, ns, key):
            return "shouted"

    store = Shouting()
    assert store.get(["n"], "k") == "shouted"
    got, *_ = internals.store_roundtrip_on_foreign_thread(store, ["n"], "k", 7)
    assert got.value == 7
