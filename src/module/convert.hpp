#pragma once
// The one conversion between Python objects and the engine's JSON value. Every
// json-typed argument, result and property of every binding area goes through
// these two functions; both build a complete new value (nothing is aliased).

#include <pybind11/pybind11.h>

#include "tovaline/json.hpp"

namespace tovaline::pybind {

// Python -> JSON. None, bool (exactly), int (int64, else the nearest double),
// float, str, dict (keys by str()), list/tuple; anything else becomes str(obj).
// Requires the interpreter lock. Nesting deeper than the interpreter's recursion
// limit (a list that contains itself, say) raises RecursionError.
json py_to_json(pybind11::handle obj);

// JSON -> Python. Integers come back as exact Python ints, unsigned values above
// the int64 range included. Requires the interpreter lock.
pybind11::object json_to_py(const json& value);

}  // namespace tovaline::pybind
