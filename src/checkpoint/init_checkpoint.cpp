// Checkpoints, pending writes and the checkpoint store interface.
#include "checkpoint/bindings.hpp"
#include "module/initialisers.hpp"

namespace tovaline::pybind {

void init_checkpoint(pybind11::module_& m) {
    bind_checkpoints(m);
    bind_checkpoint_stores(m);
}

}  // namespace tovaline::pybind
