#pragma once
// The pieces of a call the binding library would make, for the few entry
// points that bypass its dispatcher because callers make them once per run or
// per node call (RunConfig(...), ChannelWrite(...), GraphEngine.run): its
// general path matches keywords by making a str of every parameter name and
// finds every class in its type registry, which costs more than the small
// records these calls read and make.

#include <pybind11/pybind11.h>

#include <memory>
#include <new>
#include <utility>

#include "module/record_types.hpp"

namespace tovaline::pybind {

// Runs body(state) and returns true, or returns false with the Python error set
// for what it threw, translated as the binding library translates the
// exceptions of its calls. A forced unwind (the interpreter ending this thread)
// is not caught.
bool translating_failures(void (*body)(void*), void* state);

template <class Body>
bool translating_failures(Body& body) {
    return translating_failures([](void* state) { (*static_cast<Body*>(state))(); }, &body);
}

// The binding library enters every object it makes into its instance registry,
// so that a record returned later by reference or pointer finds the object that
// owns it. A record that no binding ever returns by reference or pointer (a
// run's configuration and its result: each call makes its own; a write made by
// ChannelWrite(...): the writes lists hand out are their own elements) is never
// looked up there, and its object is made and freed without entering it (two
// hash-map updates and a node allocation each). Such a class keeps its
// __init__ from running again on an object that holds a record by asking
// holder_constructed(), where the library asks instance_registered().

// Gives `slot`, of a new object, `record` and its holder (a std::unique_ptr,
// the class's holder), as the library's constructor would, outside the registry.
template <class Record>
void place_outside_registry(pybind11::detail::value_and_holder& slot, std::unique_ptr<Record> record) {
    slot.value_ptr() = record.get();
    new (std::addressof(slot.holder<std::unique_ptr<Record>>())) std::unique_ptr<Record>(std::move(record));
    slot.set_holder_constructed();
}

// A new object of Record's bound class, one such class, that owns `owned`
// (a call's result, made on the heap where the call returned it), placed as above.
template <class Record>
pybind11::object owning_instance(std::unique_ptr<Record> owned) {
    auto made = pybind11::reinterpret_steal<pybind11::object>(pybind11::detail::make_new_instance(bound_class<Record>()));
    if (!made) throw pybind11::error_already_set();
    auto* instance = reinterpret_cast<pybind11::detail::instance*>(made.ptr());
    pybind11::detail::value_and_holder slot = instance->get_value_and_holder(bound_type_info<Record>());
    place_outside_registry(slot, std::move(owned));
    return made;
}

// Whether `object`, an instance of Record's class or of a subclass, holds its record.
template <class Record>
bool holds_record(PyObject* object) {
    auto* instance = reinterpret_cast<pybind11::detail::instance*>(object);
    return instance->get_value_and_holder(bound_type_info<Record>()).holder_constructed();
}

// The text of `bound`, a function the library bound (its signature first), kept
// for the process: an entry of our own put in its place shows it to help() and
// the type stubs, which read nothing else of it.
const char* library_text(const pybind11::handle& bound);

// Puts the method `def` on `cls` in place of the function the library bound
// there under def.ml_name, with that function's text; returns the function
// (kept for the process), for the calls the method hands on to it.
PyObject* replace_bound_method(const pybind11::handle& cls, PyMethodDef& def);

}  // namespace tovaline::pybind
