// The eight hook enumerations: members as class attributes only, no arithmetic,
// no docstrings.
#include "hooks/bindings.hpp"
#include "module/enum_binding.hpp"
#include "tovaline/hooks/hook_definition.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

void bind_hook_enumerations(py::module_& m) {
    using namespace hooks;
    bind_enum<HookPhase>(m);
    bind_enum<HookDelivery>(m);
    bind_enum<HookFailureMode>(m);
    bind_enum<HookIdempotency>(m);
    bind_enum<HookPredicateKind>(m);
    bind_enum<RuntimeEventField>(m);
    bind_enum<HookInputMapperKind>(m);
    bind_enum<ToolEffectClass>(m);
}

}  // namespace tovaline::pybind
