#pragma once
// Registration groups of the long-term store; init_store calls them in this
// order (a class is registered before the classes derived from it).

#include <pybind11/pybind11.h>

namespace tovaline::pybind {

void bind_store_item(pybind11::module_& m);        // StoreItem
void bind_stores(pybind11::module_& m);            // Store (subclassable from Python), InMemoryStore

}  // namespace tovaline::pybind
