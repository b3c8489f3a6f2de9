#pragma once
// Pickling and copying of this module's objects, one rule for every protocol.
//
// Python's reduction for pickle protocols 0 and 1 (also what a plain
// `obj.__reduce__()` gives) rebuilds an object from its nearest base whose
// constructor is written in C. For a bound class that base is the binding
// library's own, which cannot make an instance of no registered class and ends
// the process. So every class of this module reduces itself as protocol 2 does,
// for every protocol: a class whose objects carry their state (they define
// __setstate__, as the enumerations do) is rebuilt from it; any other raises
// TypeError ("cannot pickle '...' object"), as protocol 2 and copy.copy do.

#include <pybind11/pybind11.h>

namespace tovaline::pybind {

// For every class registered so far whose module lies in this package.
void reduce_every_class_through_its_state();

}  // namespace tovaline::pybind
