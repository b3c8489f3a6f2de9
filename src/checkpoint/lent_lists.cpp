/*
 * Turns lent channel lists back into Python lists and puts each one into the dict converted from
 * the channel values.
 */
#include "checkpoint/lent_lists.hpp"

#include "module/convert.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

py::list list_to_py(const checkpoint::SharedList& list) {
    // The list is sized from list.size(), and PyList_SET_ITEM hands each released reference into
    // its slot, so every slot gets filled.
    py::list items(static_cast<std::size_t>(list.size()));
    Py_ssize_t index = 0;
    for (const checkpoint::SharedList::Segment& segment : list.segments()) {
        for (const json& element : *segment) PyList_SET_ITEM(items.ptr(), index++, json_to_py(element).release().ptr());
    }
    return items;
}

py::object values_to_py(const json& values, const checkpoint::LentLists& lists) {
    py::object out = json_to_py(values);
    if (lists.empty() || !PyDict_Check(out.ptr())) return out;
    // Assigning an existing key keeps its place among the channels.
    for (const auto& [channel, list] : lists) out[py::str(channel)] = list_to_py(list);
    return out;
}

}  // namespace tovaline::pybind
