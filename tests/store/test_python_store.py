"""Python subclasses of Store serve the engine's calls through the trampoline."""

import threading

import pytest

CAST_ERROR = "Unable to cast Python instance of type"


@pytest.fixture
def dict_store_class(native):
    class DictStore(native.Store):
        """A complete store over a dict, recording the thread of every call."""

        def __init__(self):
            native.Store.__init__(self)
            self.items = {}
            self.threads = set()

        def put(self, ns, key, value):
            self.threads.add(threading.get_ident())
            item = native.StoreItem()
            item.ns, item.key, item.value = ns, key, value
            self.items[(tuple(ns), key)] = item

        def get(self, ns, key):
            self.threads.add(threading.get_ident())
            return self.items.get((tuple(ns), key))

        def search(self, ns_prefix, limit):
            self.threads.add(threading.get_ident())
            found = [item for (ns, _), item in sorted(self.items.items()) if list(ns[: len(ns_prefix)]) == ns_prefix]
            return found[:limit]

        def delete_item(self, ns, key):
            self.threads.add(threading.get_ident())
            self.items.pop((tuple(ns), key), None)

        def list_namespaces(self, prefix):
            self.threads.add(threading.get_ident())
            return sorted({ns for ns, _ in self.items if list(ns[: len(prefix)]) == prefix})

    return DictStore


def test_engine_threads_use_a_python_store(native, internals, dict_store_class):
    store = dict_store_class()
    got, found, namespaces, after_delete = internals.store_roundtrip_on_foreign_thread(
        store, ["users", "u1"], "prefs", {"theme": "dark"}
    )
    assert (got.ns, got.key, got.value) == (["users", "u1"], "prefs", {"theme": "dark"})
    assert [item.key for item in found] == ["prefs"]
    assert namespaces == [["users", "u1"]]
    assert after_delete is None
    assert threading.get_ident() not in store.threads and len(store.threads) == 1
    # Python callers reach the same methods.
    store.put(["n"], "k", 1)
    assert store.get(["n"], "k").value == 1


@pytest.mark.parametrize(
    "call",
    [
        lambda s: s.put(["n"], "k", 1),
        lambda s: s.get(["n"], "k"),
        lambda s: s.search(["n"]),
        lambda s: s.delete_item(["n"], "k"),
        lambda s: s.list_namespaces(),
    ],
    ids=["put", "get", "search", "delete_item", "list_namespaces"],
)
def test_missing_methods_are_pure_virtual(native, call, request):
    operation = request.node.callspec.id
    message = f'Tried to call pure virtual function "Store::{operation}"'
    with pytest.raises(RuntimeError) as plain:
        call(native.Store())
    assert str(plain.value) == message

    class OnlyInit(native.Store):
        pass

    with pytest.raises(RuntimeError) as subclass:
        call(OnlyInit())
    assert str(subclass.value) == message


def test_missing_method_reached_from_an_engine_thread(native, internals):
    class PutOnly(native.Store):
        def put(self, ns, key, value):
            pass

    with pytest.raises(RuntimeError, match=r'^Tried to call pure virtual function "Store::get"$'):
        internals.store_roundtrip_on_foreign_thread(PutOnly(), ["n"], "k", 1)


def test_get_result_is_copied_never_taken(native, internals, dict_store_class):
    kept = native.StoreItem()
    kept.ns, kept.key, kept.value, kept.created_at = ["n"], "k", {"a": 1}, 5

    class Keeping(dict_store_class):
        def put(self, ns, key, value):
            pass

        def get(self, ns, key):
            return kept

    got, *_ = internals.store_roundtrip_on_foreign_thread(Keeping(), ["n"], "k", None)
    assert (got.ns, got.key, got.value, got.created_at) == (["n"], "k", {"a": 1}, 5)
    assert (kept.ns, kept.key, kept.value, kept.created_at) == (["n"], "k", {"a": 1}, 5)


def test_search_result_may_be_any_iterable_of_items(native, internals, dict_store_class):
    class Generating(dict_store_class):
        def search(self, ns_prefix, limit):
            return (item for item in list(self.items.values()))

    store = Generating()
    _, found, _, _ = internals.store_roundtrip_on_foreign_thread(store, ["n"], "k", 1)
    assert [item.value for item in found] == [1]
    # The items the store keeps are copied, not emptied.
    store.put(["n"], "k", 2)
    internals.store_roundtrip_on_foreign_thread(store, ["m"], "k", 3)
    assert store.items[(("n",), "k")].value == 2


@pytest.mark.parametrize(
    "method, bad_result",
    [
        ("get", lambda native: {"ns": ["n"], "key": "k"}),
        ("get", lambda native: 0),
        ("search", lambda native: native.StoreItem()),  # one item, not a sequence of them
        ("search", lambda native: [None]),
        ("search", lambda native: 3),
        ("list_namespaces", lambda native: [["n"], "n"]),
        ("list_namespaces", lambda native: [["n", 1]]),
        ("list_namespaces", lambda native: None),
    ],
)
def test_wrong_result_types_give_the_cast_error(native, internals, dict_store_class, method, bad_result):
    result = bad_result(native)

    class Wrong(dict_store_class):
        pass

    setattr(Wrong, method, lambda self, *args: result)
    with pytest.raises(RuntimeError, match=CAST_ERROR):
        internals.store_roundtrip_on_foreign_thread(Wrong(), ["n"], "k", 1)


def test_python_exception_comes_back_unchanged(native, internals, dict_store_class):
    failure = KeyError("backend down")

    class Failing(dict_store_class):
        def search(self, ns_prefix, limit):
            raise failure

    with pytest.raises(KeyError) as raised:
        internals.store_roundtrip_on_foreign_thread(Failing(), ["n"], "k", 1)
    assert raised.value is failure
    with pytest.raises(KeyError) as again:
        native.Store.search(Failing(), ["n"])  # through the binding and the engine slot
    assert again.value is failure


def test_store_put_hands_the_override_a_converted_copy(native, dict_store_class):
    store = dict_store_class()
    value = {"nested": [1, 2], "odd": {1, 2}}
    native.Store.put(store, ["n"], "k", value)  # the binding, not the subclass's method
    stored = store.items[(("n",), "k")]
    value["nested"].append(3)
    assert stored.value == {"nested": [1, 2], "odd": "{1, 2}"}
