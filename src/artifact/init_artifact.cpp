// Generated-artifact records and providers.
#include "artifact/bindings.hpp"
#include "module/initialisers.hpp"

namespace tovaline::pybind {

void init_artifact(pybind11::module_& m) {
    bind_artifact_records(m);
    bind_artifact_provider(m);
}

}  // namespace tovaline::pybind
