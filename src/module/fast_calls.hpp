#pragma once
// The pieces of a call the binding library would make, for the few entry
// points that bypass its dispatcher because callers make them once per run or
// per node call (RunConfig(...), ChannelWrite(...), GraphEngine.run): its
// general path matches keywords by making a str of every parameter name and
// finds every class in its type registry, which costs more than the small
// records these calls read and make.

#include <pybind11/pybind11.h>

#include <memory>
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

// A new object of Record's bound class that owns `record`, as the library makes
// the object for a record a call returns by value (without looking in its
// instance registry for an object at the new record's address: there is none).
template <class Record>
pybind11::object owning_instance(Record&& record) {
    auto owned = std::make_unique<Record>(std::move(record));
    auto made = pybind11::reinterpret_steal<pybind11::object>(pybind11::detail::make_new_instance(bound_class<Record>()));
    if (!made) throw pybind11::error_already_set();
    auto* instance = reinterpret_cast<pybind11::detail::instance*>(made.ptr());
    pybind11::detail::value_and_holder slot = instance->get_value_and_holder(bound_type_info<Record>());
    slot.value_ptr() = owned.release();
    slot.type->init_instance(instance, nullptr);  // the holder takes the record
    return made;
}

}  // namespace tovaline::pybind
