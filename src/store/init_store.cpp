// The long-term key/value store.
#include "module/initialisers.hpp"
#include "store/bindings.hpp"

namespace tovaline::pybind {

void init_store(pybind11::module_& m) {
    bind_store_item(m);
    bind_stores(m);
}

}  // namespace tovaline::pybind
