"""Holders release Python objects safely from any thread."""

import gc
import weakref

import pytest


class Payload:
    pass


@pytest.mark.parametrize("drop", ["drop_holder_on_foreign_thread", "drop_holder_here"])
def test_last_release_frees_the_object(internals, drop):
    obj = Payload()
    alive = weakref.ref(obj)
    getattr(internals, drop)(obj)
    del obj
    gc.collect()
    assert alive() is None


def test_holder_keeps_an_otherwise_unreferenced_object_until_released(internals):
    freed = []

    class Noisy:
        def __del__(self):
            freed.append(True)

    internals.drop_holder_on_foreign_thread(Noisy())
    assert freed == [True]
