#pragma once
// What every trampoline does when the engine calls a Python subclass: find the
// Python method under the interpreter lock (on whatever thread the engine
// calls from), call it, and take the records it returns. Records are copied
// unless nothing but the returned object refers to them: the Python object may
// still be kept by its owner (a Python store returning what it stores), or be a
// view into another record, and must stay as it was.

#include <pybind11/pybind11.h>

#include "module/caller_interrupts.hpp"
#include "module/explained_errors.hpp"
#include "module/python_lock.hpp"
#include "module/record_types.hpp"
#include <pybind11/stl.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tovaline/core/message_text.hpp"

namespace tovaline::pybind {

// pybind11's own error for an object that is not of the expected class.
[[noreturn]] inline void throw_instance_cast_error(pybind11::handle obj) {
    throw pybind11::cast_error(instance_cast_text(obj));
}

template <class Record>
std::string record_class_name() {
    return pybind11::type::of<Record>().attr("__name__").template cast<std::string>();
}

// A copy of the bound record `obj` holds; the cast error for anything else.
template <class Record>
Record copy_record(pybind11::handle obj) {
    // A named caster: the record is copied while it is in scope, which the
    // compiler can see (through a temporary one it suspects a dangling reference).
    pybind11::detail::make_caster<Record> caster;
    if (!pybind11::isinstance<Record>(obj) || !caster.load(obj, /*convert=*/false)) throw_instance_cast_error(obj);
    return pybind11::detail::cast_op<const Record&>(caster);
}

// Copies of the records of a sequence, or of any other iterable that pybind11
// takes for a list (a generator, set, dict view, map or zip object is read
// once, in order); the cast error for a str, bytes, a non-iterable or any item
// that is not a `Record`.
template <class Record>
std::vector<Record> copy_records(pybind11::handle sequence) {
    pybind11::detail::make_caster<std::vector<pybind11::object>> items;
    if (!items.load(sequence, /*convert=*/true)) throw_instance_cast_error(sequence);
    std::vector<Record> records;
    for (const pybind11::object& item : pybind11::detail::cast_op<std::vector<pybind11::object>&>(items)) {
        if (!pybind11::isinstance<Record>(item)) throw_instance_cast_error(sequence);
        records.push_back(item.cast<const Record&>());
    }
    return records;
}

// The record a Python override returned: moved out only when the object owns its
// storage and nothing else refers to it (a fresh result, about to be dropped);
// copied otherwise. A view (an element of a list, a member of another record)
// may be fresh too, but its storage belongs to its parent and must stay as it was.
// None (an override that forgot its return) is a TypeError naming `returner`:
// "provider returned None, not a ChatCompletion". (The binding library's own
// error for it would be reported as a failed overload of whatever binding call
// led here, blaming that call's arguments.) Another object is the cast error,
// caused by the same account of who returned what.
template <class Record>
Record take_record(const pybind11::object& returned, std::string_view returner) {
    if (returned.is_none())
        throw pybind11::type_error(std::string(returner) + " returned None, not " +
                                   core::with_article(record_class_name<Record>()));
    if (!is_record<Record>(returned))
        throw_wrong_return(returned, returner, core::with_article(record_class_name<Record>()));
    Record& record = record_of<Record>(returned);
    const auto* instance = reinterpret_cast<const pybind11::detail::instance*>(returned.ptr());
    if (returned.ref_count() == 1 && instance->owned) return std::move(record);
    return record;
}

// What a Python subclass without one of its class's required operations does
// when the engine asks for it (the `otherwise` of call_override_or):
// `Class::operation` names it, as the binding library's own error does.
template <class Result>
auto missing_override(const char* class_name, const char* operation) {
    return [class_name, operation]() -> Result {
        throw std::runtime_error(std::string("Tried to call pure virtual function \"") + class_name + "::" + operation +
                                 "\"");
    };
}

// Runs call(method) with the Python override `name` of `self` under the
// interpreter lock, or otherwise() without it: no Python object, no such
// method, or the call comes from that very method through super().
template <class Base, class Call, class Otherwise>
std::invoke_result_t<Otherwise&> call_override_or(const Base* self, const char* name, Call&& call,
                                                   Otherwise&& otherwise) {
    {
        PythonLock gil;
        // An interrupt the method raises ends the run as itself (caller_interrupts.hpp).
        if (pybind11::function method = pybind11::get_override(self, name)) return calling_python([&] { return call(method); });
    }
    return otherwise();
}

}  // namespace tovaline::pybind
