// Long-term key/value store and graph validation.
#include "graph/bind_records.hpp"
#include "module/initialisers.hpp"
#include "store/bindings.hpp"

namespace tovaline::pybind {

void init_store(pybind11::module_& m) {
    bind_topology_version(m);
    bind_store_item(m);
    bind_stores(m);
    bind_validation(m);
}

}  // namespace tovaline::pybind
