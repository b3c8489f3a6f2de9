// The dispatch receipt and outcome receipt pairs. The sealed dispatch receipt
// shows only its dispatch id and its id; its input record's stream flag is the
// engine's to set (Python builds every receipt with it false).
#include <pybind11/pybind11.h>

#include "context/bindings.hpp"
#include "context/sealed_records.hpp"
#include "module/field_properties.hpp"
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
    def_data_fields<ReceiptData>(receipt_data, FieldPick::all_but({"stream"}));

    auto receipt = sealed_record_class<ProviderDispatchReceipt>(m, "ProviderDispatchReceipt");
    def_sealed_fields<ProviderDispatchReceipt>(receipt, FieldPick::only({"dispatch_id"}));
    finish_sealed_record(receipt);

    py::class_<OutcomeData, std::unique_ptr<OutcomeData>> outcome_data(m, "ProviderDispatchOutcomeReceiptData");
    outcome_data.def(py::init<>());
    def_data_fields<OutcomeData>(outcome_data);

    auto outcome = sealed_record_class<ProviderDispatchOutcomeReceipt>(m, "ProviderDispatchOutcomeReceipt");
    def_sealed_fields<ProviderDispatchOutcomeReceipt>(outcome);
    finish_sealed_record(outcome);
}

}  // namespace tovaline::pybind
