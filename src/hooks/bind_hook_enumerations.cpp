// The eight hook enumerations: members as class attributes only, no arithmetic,
// no docstrings.
#include "hooks/bindings.hpp"
#include "tovaline/hooks/hook_definition.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

void bind_hook_enumerations(py::module_& m) {
    using namespace hooks;
    py::enum_<HookPhase>(m, "HookPhase")
        .value("MessageAdmitted", HookPhase::MessageAdmitted)
        .value("BeforeProviderRequest", HookPhase::BeforeProviderRequest)
        .value("AfterProviderResponse", HookPhase::AfterProviderResponse)
        .value("BeforeToolExecution", HookPhase::BeforeToolExecution)
        .value("AfterToolExecution", HookPhase::AfterToolExecution)
        .value("CheckpointPublished", HookPhase::CheckpointPublished)
        .value("BeforeTerminalPublication", HookPhase::BeforeTerminalPublication)
        .value("RunFailed", HookPhase::RunFailed)
        .value("RunCancelled", HookPhase::RunCancelled);
    py::enum_<HookDelivery>(m, "HookDelivery")
        .value("BlockingMandatory", HookDelivery::BlockingMandatory)
        .value("DurableObservational", HookDelivery::DurableObservational);
    py::enum_<HookFailureMode>(m, "HookFailureMode")
        .value("FailClosed", HookFailureMode::FailClosed)
        .value("Continue", HookFailureMode::Continue);
    py::enum_<HookIdempotency>(m, "HookIdempotency")
        .value("Idempotent", HookIdempotency::Idempotent)
        .value("NonIdempotent", HookIdempotency::NonIdempotent);
    py::enum_<HookPredicateKind>(m, "HookPredicateKind")
        .value("True", HookPredicateKind::True)
        .value("All", HookPredicateKind::All)
        .value("Any", HookPredicateKind::Any)
        .value("Not", HookPredicateKind::Not)
        .value("Equals", HookPredicateKind::Equals)
        .value("Exists", HookPredicateKind::Exists);
    py::enum_<RuntimeEventField>(m, "RuntimeEventField")
        .value("Type", RuntimeEventField::Type)
        .value("OwnerScope", RuntimeEventField::OwnerScope)
        .value("RunId", RuntimeEventField::RunId)
        .value("DataPointer", RuntimeEventField::DataPointer);
    py::enum_<HookInputMapperKind>(m, "HookInputMapperKind")
        .value("JsonPointer", HookInputMapperKind::JsonPointer)
        .value("Template", HookInputMapperKind::Template)
        .value("HostMapper", HookInputMapperKind::HostMapper);
    py::enum_<ToolEffectClass>(m, "ToolEffectClass")
        .value("Unknown", ToolEffectClass::Unknown)
        .value("ReadOnly", ToolEffectClass::ReadOnly)
        .value("ExternalRead", ToolEffectClass::ExternalRead)
        .value("WorkspaceWrite", ToolEffectClass::WorkspaceWrite)
        .value("ExternalWrite", ToolEffectClass::ExternalWrite);
}

}  // namespace tovaline::pybind
