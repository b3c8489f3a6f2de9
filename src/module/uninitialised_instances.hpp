#pragma once
// Objects made by `Cls.__new__(Cls)` without `__init__`.
//
// Such an object holds no engine value. When a method or property is called on
// it, the binding library allocates the value it lacks as raw, uninitialised
// memory and hands that to the engine, which then reads garbage (a crash, or an
// allocation of some random size). Every class of this module refuses that
// instead: the call raises TypeError.

#include <pybind11/pybind11.h>

namespace tovaline::pybind {

// For every class registered so far whose module lies in this package.
void refuse_instances_made_without_init();

}  // namespace tovaline::pybind
