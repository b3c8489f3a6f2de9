"""The names `tovaline` lists one by one are exactly the native module's public names."""

import tovaline
import tovaline_engine
from tovaline_engine import _tovaline

PACKAGE_NAMES = {"AsyncTool", "GraphNode", "NodeInterrupt", "NotInterruptedError", "PythonTool", "RateLimitError",
                 "ThreadBusyError", "ThreadClaimLostError", "ThreadPausedError"}


def test_tovaline_exports_every_public_name_of_the_native_module_and_no_other():
    native = {name for name in vars(_tovaline) if not name.startswith("_")}
    assert set(tovaline.__all__) == native | PACKAGE_NAMES
    assert len(tovaline.__all__) == len(set(tovaline.__all__))


def test_each_exported_name_is_the_native_object_itself():
    for name in tovaline.__all__:
        source = tovaline if name == "GraphNode" else _tovaline if hasattr(_tovaline, name) else tovaline_engine
        assert getattr(tovaline, name) is getattr(source, name), name
