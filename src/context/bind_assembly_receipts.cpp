// ContextAssemblyReceiptData and the sealed ContextAssemblyReceipt, whose create
// and parse also take the epoch and the artifacts the receipt is judged against.
#include "graph/write_lists.hpp"

#include <pybind11/stl.h>

#include "context/bindings.hpp"
#include "context/sealed_records.hpp"
#include "tovaline/context/assembly_receipt.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

void bind_assembly_receipts(py::module_& m) {
    using context::ContextAssemblyReceipt;
    using Data = context::ContextAssemblyReceiptData;

    py::class_<Data, std::unique_ptr<Data>> data(m, "ContextAssemblyReceiptData");
    data.def(py::init<>());
    def_value_member<&Data::context_epoch_id>(data, "context_epoch_id");
    def_value_member<&Data::normalized_request_digest>(data, "normalized_request_digest");
    def_value_member<&Data::message_window_digest>(data, "message_window_digest");
    def_value_member<&Data::artifact_ids>(data, "artifact_ids");
    def_value_member<&Data::required_skill_artifact_ids>(data, "required_skill_artifact_ids");
    def_value_member<&Data::raw_from_sequence>(data, "raw_from_sequence");
    def_value_member<&Data::raw_through_sequence>(data, "raw_through_sequence");
    def_value_member<&Data::estimated_input_tokens>(data, "estimated_input_tokens");
    def_value_member<&Data::mandatory_input_tokens>(data, "mandatory_input_tokens");

    auto receipt = sealed_record_class<ContextAssemblyReceipt>(m, "ContextAssemblyReceipt");
    receipt.def_property_readonly("context_epoch_id", &ContextAssemblyReceipt::context_epoch_id);
    receipt.def_property_readonly("normalized_request_digest", &ContextAssemblyReceipt::normalized_request_digest);
    receipt.def_property_readonly("message_window_digest", &ContextAssemblyReceipt::message_window_digest);
    receipt.def_property_readonly("artifact_ids", &ContextAssemblyReceipt::artifact_ids);
    receipt.def_property_readonly("required_skill_artifact_ids", &ContextAssemblyReceipt::required_skill_artifact_ids);
    receipt.def_property_readonly("raw_from_sequence", &ContextAssemblyReceipt::raw_from_sequence);
    receipt.def_property_readonly("raw_through_sequence", &ContextAssemblyReceipt::raw_through_sequence);
    receipt.def_property_readonly("estimated_input_tokens", &ContextAssemblyReceipt::estimated_input_tokens);
    receipt.def_property_readonly("mandatory_input_tokens", &ContextAssemblyReceipt::mandatory_input_tokens);
    finish_sealed_record(receipt);
}

}  // namespace tovaline::pybind
