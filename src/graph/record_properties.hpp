#pragma once
// Property shapes shared by the record bindings.

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "module/convert.hpp"
#include "module/list_views.hpp"

namespace tovaline::pybind {

// Accessors take the record as a LiveRef: a record may be an element view of a
// list class, and a detached view raises IndexError instead of being written.

// A JSON member read as a new Python value on every access and written by
// converting the whole assigned object (the member is unchanged when that fails).
template <class Class, class Record>
void def_json_property(Class& cls, const char* name, json Record::*member, const char* doc = nullptr) {
    auto get = [member](LiveRef<Record> record) { return json_to_py((*record).*member); };
    // Failures name the property, e.g. "ChannelWrite.value".
    std::string where = pybind11::str(cls.attr("__name__")).template cast<std::string>() + "." + name;
    auto set = [member, where](LiveRef<Record> record, const pybind11::object& value) {
        (*record).*member = py_to_json(value, where);
    };
    cls.def_property(name, get, set, doc);
}

// An enum member read as a new enum object (never a view of the record) and
// written only from that enum.
template <class Class, class Record, class Enum>
void def_enum_property(Class& cls, const char* name, Enum Record::*member) {
    cls.def_property(
        name, [member](LiveRef<Record> record) { return (*record).*member; },
        [member](LiveRef<Record> record, Enum value) { (*record).*member = value; });
}

// An optional JSON value as Python sees it: None while absent.
inline pybind11::object optional_json_to_py(const std::optional<json>& value) {
    return value ? json_to_py(*value) : pybind11::object(pybind11::none());
}

// None stays absent; anything else is converted.
inline std::optional<json> optional_py_to_json(const pybind11::object& value) {
    if (value.is_none()) return std::nullopt;
    return py_to_json(value);
}

}  // namespace tovaline::pybind
