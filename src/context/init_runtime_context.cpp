// Runtime context, receipts and provider-call interposition. Registered in one
// fixed order: every type a signature names comes before that signature (the
// enumerations first, each input record right before its sealed record, records
// before the stores that take them, stores before the services that use them),
// so generated signatures show Python class names. Steps not yet built keep
// their place in the comments below.
#include "context/bindings.hpp"
#include "module/initialisers.hpp"
#include "tovaline/context/errors.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

void init_runtime_context(py::module_& m) {
    // RuntimeTrustClass, ContextArtifactKind, ContextPlacement, RuntimeGuaranteeProfile,
    // ContextStoreAppendResult, ContextArtifactPutResult, ProviderDispatchReceiptPutResult,
    // ProviderDispatchOutcomePutResult, ProviderDispatchState.
    bind_context_enumerations(m);
    bind_history_records(m);    // RuntimeHistoryRecordData, RuntimeHistoryRecord
    bind_context_artifacts(m);  // ContextArtifactData, ContextArtifact
    bind_context_epochs(m);     // ContextEpochData, ContextEpoch
    // ContextAssemblyReceiptData, ContextAssemblyReceipt; ContextStoreFeed, ContextStoreHead,
    // ContextHistoryRange; ContextStore, DurableContextStore, InMemoryContextStore,
    // SQLiteContextStore; RuntimeContextRequirements, ContextTransformReceiptData,
    // ContextTransformReceipt, validate_context_transform_receipt.
    py::register_exception<context::ContextBudgetBlocked>(m, "ContextBudgetBlocked", PyExc_Exception);
    // RuntimeTurnAssembler.
    bind_dispatch_receipts(m);  // ProviderDispatchReceiptData, ProviderDispatchReceipt, and the outcome pair
    // ProviderDispatchReceiptStore, DurableProviderDispatchReceiptStore,
    // InMemoryProviderDispatchReceiptStore, SQLiteProviderDispatchReceiptStore;
    // ControlledProvider, RuntimeInterpositionController, StrictRuntimeProfile.
}

}  // namespace tovaline::pybind
