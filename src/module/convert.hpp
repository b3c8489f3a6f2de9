#pragma once
// The one conversion between Python objects and the engine's JSON value. Every
// json-typed argument, result and property of every binding area goes through
// these two functions; both build a complete new value (nothing is aliased).

#include <pybind11/pybind11.h>

#include <string_view>

#include "tovaline/core/json.hpp"

namespace tovaline::pybind {

// Python -> JSON. None, bool (exactly), int (int64, else the nearest double),
// float, str, dict (keys by str()), list/tuple; anything else becomes str(obj).
// Requires the interpreter lock. Values nest at most kMaxJsonDepth levels of
// lists and dicts; a deeper one (a list that contains itself, say) raises
// RecursionError, as does nesting past the interpreter's recursion limit or
// deeper than the stack left holds (a thread with a small stack). A part with no
// JSON form (an int beyond the double range, a lone surrogate) fails with a cast
// error (RuntimeError) saying what it is and where: `where` names the value
// (say "ChannelWrite.value"), followed by the path inside it.
json py_to_json(pybind11::handle obj, std::string_view where = {});

// The same for a dict of channel names to values (a graph's input, a state
// update): the bound holds for each value, the dict's own level not counted.
json channel_values_to_json(pybind11::handle obj, std::string_view where = {});

// JSON -> Python. Integers come back as exact Python ints, unsigned values above
// the int64 range included. Requires the interpreter lock. A value nested
// deeper than the stack left holds raises RecursionError.
pybind11::object json_to_py(const json& value);

}  // namespace tovaline::pybind
