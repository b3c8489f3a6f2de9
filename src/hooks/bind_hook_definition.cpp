// HookDefinition: made only by create and parse; `data` is a view of the
// definition's own record.
#include "hooks/bindings.hpp"
#include "module/list_views.hpp"
#include "module/text_arg.hpp"
#include "tovaline/hooks/hook_definition.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

void bind_hook_definition(py::module_& m) {
    using hooks::HookDefinition;
    using hooks::HookDefinitionData;
    py::class_<HookDefinition> cls(m, "HookDefinition");
    cls.def_static("create", [](const HookDefinitionData& data) { return HookDefinition::create(attached(data)); });
    cls.def_static("parse", [](TextArg text) {
        // take consumes the argument, hence the std::move, and its label names the source of the
        // text.
        const std::string bytes = std::move(text).take("HookDefinition.parse");
        return HookDefinition::parse(bytes);
    });
    cls.def_property_readonly("id", [](const HookDefinition& self) { return self.id(); });
    // reference_internal gives Python a reference into the definition's own data rather than a
    // copy, and keeps the HookDefinition alive for as long as that reference lives, so the view
    // cannot outlast the record it reads.
    cls.def_property_readonly(
        "data", [](const HookDefinition& self) -> const HookDefinitionData& { return self.data(); },
        py::return_value_policy::reference_internal);
    cls.def("serialize_canonical", &HookDefinition::serialize_canonical);
}

}  // namespace tovaline::pybind
