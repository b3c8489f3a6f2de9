// The dispatch receipt and outcome receipt pairs. The sealed dispatch receipt
// shows only its dispatch id and its id; its input record's stream flag is the
// engine's to set (Python builds every receipt with it false).
#include <pybind11/pybind11.h>

#include "context/bindings.hpp"
#include "context/sealed_records.hpp"
#include "graph/write_lists.hpp"
#include "tovaline/context/dispatch_receipts.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

void bind_dispatch_receipts(py::module_& m) {
    using context::ProviderDispatchOutcomeReceipt;
    using context::ProviderDispatchReceipt;
    using ReceiptData = context::ProviderDispatchReceiptData;
    using OutcomeData = context::ProviderDispatchOutcomeReceiptData;

    py::class_<ReceiptData, std::unique_ptr<ReceiptData>> receipt_data(m, "ProviderDispatchReceiptData");
    receipt_data.def(py::init<>());
    def_value_member<&ReceiptData::dispatch_id>(receipt_data, "dispatch_id");
    def_value_member<&ReceiptData::provider_binding_identity>(receipt_data, "provider_binding_identity");
    def_value_member<&ReceiptData::assembly_receipt_id>(receipt_data, "assembly_receipt_id");
    def_value_member<&ReceiptData::normalized_request_digest>(receipt_data, "normalized_request_digest");
    def_value_member<&ReceiptData::model>(receipt_data, "model");

    auto receipt = sealed_record_class<ProviderDispatchReceipt>(m, "ProviderDispatchReceipt");
    receipt.def_property_readonly("dispatch_id", &ProviderDispatchReceipt::dispatch_id);
    finish_sealed_record(receipt);

    py::class_<OutcomeData, std::unique_ptr<OutcomeData>> outcome_data(m, "ProviderDispatchOutcomeReceiptData");
    outcome_data.def(py::init<>());
    def_value_member<&OutcomeData::dispatch_id>(outcome_data, "dispatch_id");
    def_value_member<&OutcomeData::dispatch_receipt_id>(outcome_data, "dispatch_receipt_id");
    def_value_member<&OutcomeData::state>(outcome_data, "state");
    def_value_member<&OutcomeData::response_digest>(outcome_data, "response_digest");
    def_value_member<&OutcomeData::error>(outcome_data, "error");

    auto outcome = sealed_record_class<ProviderDispatchOutcomeReceipt>(m, "ProviderDispatchOutcomeReceipt");
    outcome.def_property_readonly("dispatch_id", &ProviderDispatchOutcomeReceipt::dispatch_id);
    outcome.def_property_readonly("dispatch_receipt_id", &ProviderDispatchOutcomeReceipt::dispatch_receipt_id);
    outcome.def_property_readonly("state", &ProviderDispatchOutcomeReceipt::state);
    outcome.def_property_readonly("response_digest", &ProviderDispatchOutcomeReceipt::response_digest);
    outcome.def_property_readonly("error", &ProviderDispatchOutcomeReceipt::error);
    finish_sealed_record(outcome);
}

}  // namespace tovaline::pybind
