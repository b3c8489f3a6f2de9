#pragma once
// Channel values whose lists the engine lent (checkpoint/shared_list.hpp), as
// the one Python dict a caller reads: each list converted from its shared
// segments straight into a Python list, never copied whole in the engine first.

#include <pybind11/pybind11.h>

#include "tovaline/checkpoint/shared_list.hpp"
#include "tovaline/core/json.hpp"

namespace tovaline::pybind {

// One lent list as a new Python list of its own. Requires the interpreter lock.
pybind11::list list_to_py(const checkpoint::SharedList& list);

// `values` (a JSON object, the lent lists' members null) with the lists in
// their members' places. Requires the interpreter lock.
pybind11::object values_to_py(const json& values, const checkpoint::LentLists& lists);

}  // namespace tovaline::pybind
