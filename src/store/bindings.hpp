#pragma once
// Registration groups of the store and validation area; init_store calls them
// in this order (a class is registered before the classes derived from it).

#include <pybind11/pybind11.h>

namespace tovaline::pybind {

void bind_topology_version(pybind11::module_& m);  // TOPOLOGY_SCHEMA_VERSION
void bind_store_item(pybind11::module_& m);        // StoreItem
void bind_stores(pybind11::module_& m);            // Store (subclassable from Python), InMemoryStore
void bind_validation(pybind11::module_& m);        // Diagnostic, ValidationReport, validate, upgrade_topology

}  // namespace tovaline::pybind
