#pragma once
// Every read/write property of a record declared one way, so that help() shows
// the same signatures for all of them: the record is `self`, as in the binding
// library's own field bindings ("(self: HookPredicate, arg0: str) -> None").
// (A property given bare callables names it `arg0` instead.)

#include <pybind11/pybind11.h>

#include <utility>

namespace tovaline::pybind {

// `get(record)` and `set(record, value)`: the binding library's read/write
// property, with its usual policy for the value read (reference_internal).
template <class Class, class Get, class Set>
void def_record_property(Class& cls, const char* name, Get&& get, Set&& set, const char* doc = nullptr) {
    pybind11::cpp_function getter(std::forward<Get>(get), pybind11::is_method(cls));
    pybind11::cpp_function setter(std::forward<Set>(set), pybind11::is_method(cls));
    cls.def_property(name, getter, setter, doc);
}

}  // namespace tovaline::pybind
