"""StoreItem: the record a store hands back."""

import pytest


def test_defaults(native):
    item = native.StoreItem()
    assert (item.ns, item.key, item.value, item.created_at, item.updated_at) == ([], "", None, 0, 0)


@pytest.mark.parametrize(
    "ns, key, text",
    [
        ([], "", "<StoreItem />"),
        ([], "k", "<StoreItem /k>"),
        (["users", "u1"], "prefs", "<StoreItem /users/u1/prefs>"),
        (["a/b", ""], "k", "<StoreItem /a/b//k>"),
    ],
)
def test_repr_is_the_item_path(native, ns, key, text):
    item = native.StoreItem()
    item.ns, item.key = ns, key
    assert repr(item) == text


def test_reads_are_fresh_copies(native):
    item = native.StoreItem()
    item.ns = ("users", "u1")  # any sequence of str
    item.value = {"theme": "dark", "tags": [1, 2]}
    item.ns.append("extra")
    item.value["theme"] = "light"
    item.value["tags"].append(3)
    assert item.ns == ["users", "u1"]
    assert item.value == {"theme": "dark", "tags": [1, 2]}
    assert item.value is not item.value


def test_timestamps_are_int64(native):
    item = native.StoreItem()
    item.created_at = 2**63 - 1
    item.updated_at = -(2**63)
    assert (item.created_at, item.updated_at) == (2**63 - 1, -(2**63))
    with pytest.raises(TypeError):
        item.created_at = 1.5
    with pytest.raises(TypeError):
        item.updated_at = 2**63
