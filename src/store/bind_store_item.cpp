// StoreItem: the record a store hands back, copied in and out of Python.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

#include "module/record_property.hpp"
#include "module/record_properties.hpp"
#include "module/convert.hpp"
#include "store/bindings.hpp"
#include "tovaline/store/store.hpp"

namespace py = pybind11;

namespace tovaline::pybind {
namespace {

using store::StoreItem;

// Builds the Python repr by prefixing each namespace segment with a slash and then appending the
// key. For example, ns ["users", "u1"] with key "theme" gives "<StoreItem /users/u1/theme>", and
// an empty namespace gives "<StoreItem /theme>".
std::string item_repr(const store::StoreItem& item) {
    std::string path;
    for (const std::string& segment : item.ns) path += "/" + segment;
    return "<StoreItem " + path + "/" + item.key + ">";
}

}  // namespace

// Registers StoreItem with a default constructor and read-write fields. The value field is
// converted on every access, so each read builds a new Python object from the stored json. Each
// assignment replaces the json, and conversion errors are labelled "StoreItem.value".
void bind_store_item(py::module_& m) {
    py::class_<store::StoreItem> item(m, "StoreItem",
                               "One item in the Store: its namespace, its key, its value, and when it was written.");
    item.def(py::init<>())
        .def_readwrite("ns", &store::StoreItem::ns, "Hierarchical namespace, e.g. [\"users\", \"u1\", \"prefs\"].");
    def_text_property(item, "key", &store::StoreItem::key);
    def_record_property(
        item, "value", [](const store::StoreItem& item) { return json_to_py(item.value); },
        [](store::StoreItem& item, py::handle value) { item.value = py_to_json(value, "StoreItem.value"); });
    item.def_readwrite("created_at", &store::StoreItem::created_at, "Unix epoch milliseconds.")
        .def_readwrite("updated_at", &store::StoreItem::updated_at, "Unix epoch milliseconds.")
        .def("__repr__", &item_repr);
}

}  // namespace tovaline::pybind
