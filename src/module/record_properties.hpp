#pragma once
// Property shapes shared by the record bindings.

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "module/convert.hpp"
#include "module/list_views.hpp"
#include "module/record_property.hpp"
#include "module/text_arg.hpp"

namespace tovaline::pybind {

// Accessors take the record as a LiveRef: a record may be an element view of a
// list class, and a detached view raises IndexError instead of being written.

// A JSON member read as a new Python value on every access and written by
// converting the whole assigned object (the member is unchanged when that fails).
template <class Class, class Record>
void def_json_property(Class& cls, const char* name, json Record::*member, const char* doc = nullptr,
                       json (*to_json)(pybind11::handle, std::string_view) = &py_to_json) {
    auto get = [member](LiveRef<Record> record) { return json_to_py((*record).*member); };
    // Failures name the property, e.g. "ChannelWrite.value".
    auto set = [member, to_json, where = field_name(cls, name)](LiveRef<Record> record, const pybind11::object& value) {
        (*record).*member = to_json(value, where);
    };
    def_record_property(cls, name, get, set, doc);
}

// An enum member read as a new enum object (never a view of the record) and
// written only from that enum.
template <class Class, class Record, class Enum>
void def_enum_property(Class& cls, const char* name, Enum Record::*member) {
    def_record_property(
        cls, name, [member](LiveRef<Record> record) { return (*record).*member; },
        [member](LiveRef<Record> record, Enum value) { (*record).*member = value; });
}

// def_readwrite for a text member (same accessors and signature texts): a str
// that has no UTF-8 form is refused with a TypeError naming the property
// ("RunConfig.thread_id: ...").
template <class Class, class Record>
void def_text_property(Class& cls, const char* name, std::string Record::*member) {
    def_record_property(
        cls, name, [member](const Record& record) -> const std::string& { return record.*member; },
        [member, field = field_name(cls, name)](Record& record, TextArg value) {
            record.*member = std::move(value).take(field);
        });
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
