// The nine runtime-context enumerations: members as class attributes only
// (nothing exported into the module), no arithmetic, no docstrings.
#include <pybind11/pybind11.h>

#include "context/bindings.hpp"
#include "tovaline/context/enumerations.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

void bind_context_enumerations(py::module_& m) {
    using namespace context;
    py::enum_<RuntimeTrustClass>(m, "RuntimeTrustClass")
        .value("UntrustedInput", RuntimeTrustClass::UntrustedInput)
        .value("ModelOutput", RuntimeTrustClass::ModelOutput)
        .value("ToolOutput", RuntimeTrustClass::ToolOutput)
        .value("Developer", RuntimeTrustClass::Developer)
        .value("HostPolicy", RuntimeTrustClass::HostPolicy);
    py::enum_<ContextArtifactKind>(m, "ContextArtifactKind")
        .value("RawHistory", ContextArtifactKind::RawHistory)
        .value("DerivedContext", ContextArtifactKind::DerivedContext)
        .value("RequiredSkill", ContextArtifactKind::RequiredSkill)
        .value("HookOutput", ContextArtifactKind::HookOutput)
        .value("HardConstraint", ContextArtifactKind::HardConstraint);
    py::enum_<ContextPlacement>(m, "ContextPlacement")
        .value("BeforeLatestUser", ContextPlacement::BeforeLatestUser)
        .value("AfterLatestUser", ContextPlacement::AfterLatestUser);
    py::enum_<RuntimeGuaranteeProfile>(m, "RuntimeGuaranteeProfile")
        .value("Legacy", RuntimeGuaranteeProfile::Legacy)
        .value("Recorded", RuntimeGuaranteeProfile::Recorded)
        .value("Strict", RuntimeGuaranteeProfile::Strict);
    py::enum_<ContextStoreAppendResult>(m, "ContextStoreAppendResult")
        .value("Appended", ContextStoreAppendResult::Appended)
        .value("AlreadyPresent", ContextStoreAppendResult::AlreadyPresent)
        .value("Conflict", ContextStoreAppendResult::Conflict);
    py::enum_<ContextArtifactPutResult>(m, "ContextArtifactPutResult")
        .value("Stored", ContextArtifactPutResult::Stored)
        .value("AlreadyPresent", ContextArtifactPutResult::AlreadyPresent)
        .value("Conflict", ContextArtifactPutResult::Conflict);
    py::enum_<ProviderDispatchReceiptPutResult>(m, "ProviderDispatchReceiptPutResult")
        .value("Stored", ProviderDispatchReceiptPutResult::Stored)
        .value("AlreadyPresent", ProviderDispatchReceiptPutResult::AlreadyPresent)
        .value("Conflict", ProviderDispatchReceiptPutResult::Conflict);
    py::enum_<ProviderDispatchOutcomePutResult>(m, "ProviderDispatchOutcomePutResult")
        .value("Stored", ProviderDispatchOutcomePutResult::Stored)
        .value("AlreadyPresent", ProviderDispatchOutcomePutResult::AlreadyPresent)
        .value("Conflict", ProviderDispatchOutcomePutResult::Conflict)
        .value("MissingDispatch", ProviderDispatchOutcomePutResult::MissingDispatch);
    py::enum_<ProviderDispatchState>(m, "ProviderDispatchState")
        .value("Unavailable", ProviderDispatchState::Unavailable)
        .value("Missing", ProviderDispatchState::Missing)
        .value("AdmittedPending", ProviderDispatchState::AdmittedPending)
        .value("Succeeded", ProviderDispatchState::Succeeded)
        .value("Failed", ProviderDispatchState::Failed)
        .value("ReconciliationRequired", ProviderDispatchState::ReconciliationRequired);
}

}  // namespace tovaline::pybind
