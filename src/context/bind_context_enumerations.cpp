// The nine runtime-context enumerations: members as class attributes only
// (nothing exported into the module), no arithmetic, no docstrings.
#include <pybind11/pybind11.h>

#include "context/bindings.hpp"
#include "module/enum_binding.hpp"
#include "tovaline/context/enumerations.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

void bind_context_enumerations(py::module_& m) {
    using namespace context;
    bind_enum<RuntimeTrustClass>(m);
    bind_enum<ContextArtifactKind>(m);
    bind_enum<ContextPlacement>(m);
    bind_enum<RuntimeGuaranteeProfile>(m);
    bind_enum<ContextStoreAppendResult>(m);
    bind_enum<ContextArtifactPutResult>(m);
    bind_enum<ProviderDispatchReceiptPutResult>(m);
    bind_enum<ProviderDispatchOutcomePutResult>(m);
    bind_enum<ProviderDispatchState>(m);
}

}  // namespace tovaline::pybind
