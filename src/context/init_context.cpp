// Runtime context, receipts and provider-call interposition. Registered in one
// fixed order: every type a signature names comes before that signature (the
// enumerations first, each input record right before its sealed record, records
// before the stores that take them, stores before the services that use them),
// so generated signatures show Python class names.
#include "context/bindings.hpp"
#include "module/initialisers.hpp"
#include "tovaline/context/errors.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

void init_context(py::module_& m) {
    // RuntimeTrustClass, ContextArtifactKind, ContextPlacement, RuntimeGuaranteeProfile,
    // ContextStoreAppendResult, ContextArtifactPutResult, ProviderDispatchReceiptPutResult,
    // ProviderDispatchOutcomePutResult, ProviderDispatchState.
    bind_context_enumerations(m);
    bind_history_records(m);    // RuntimeHistoryRecordData, RuntimeHistoryRecord
    bind_context_artifacts(m);  // ContextArtifactData, ContextArtifact
    bind_context_epochs(m);     // ContextEpochData, ContextEpoch
    bind_assembly_receipts(m);  // ContextAssemblyReceiptData, ContextAssemblyReceipt
    // ContextStoreFeed, ContextStoreHead, ContextHistoryRange; ContextStore, DurableContextStore,
    // InMemoryContextStore, SQLiteContextStore.
    bind_context_stores(m);
    // RuntimeContextRequirements, ContextTransformReceiptData, ContextTransformReceipt,
    // validate_context_transform_receipt.
    bind_transform_receipts(m);
    py::register_exception<context::ContextBudgetBlocked>(m, "ContextBudgetBlocked", PyExc_Exception);
    bind_turn_assembler(m);     // RuntimeTurnAssembler
    bind_dispatch_receipts(m);  // ProviderDispatchReceiptData, ProviderDispatchReceipt, and the outcome pair
    // ProviderDispatchReceiptStore, DurableProviderDispatchReceiptStore,
    // InMemoryProviderDispatchReceiptStore, SQLiteProviderDispatchReceiptStore.
    bind_dispatch_receipt_stores(m);
    bind_interposition(m);  // ControlledProvider, RuntimeInterpositionController, StrictRuntimeProfile
    bind_engine_interposition(m);  // GraphEngine.set_runtime_interposition
}

}  // namespace tovaline::pybind
