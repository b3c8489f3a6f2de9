// Cancellation tokens.
#include "core/bindings.hpp"
#include "module/initialisers.hpp"

namespace tovaline::pybind {

void init_core(pybind11::module_& m) { bind_cancel_token(m); }

}  // namespace tovaline::pybind
