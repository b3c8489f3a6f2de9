// RuntimeContextRequirements, the transform receipt pair and the module function
// that checks a transform receipt against its epoch, inputs and outputs.
#include "graph/write_lists.hpp"

#include <pybind11/stl.h>

#include "context/bindings.hpp"
#include "context/sealed_records.hpp"
#include "tovaline/context/context_requirements.hpp"
#include "tovaline/context/transform_receipt.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

void bind_transform_receipts(py::module_& m) {
    using context::ContextTransformReceipt;
    using Requirements = context::RuntimeContextRequirements;
    using Data = context::ContextTransformReceiptData;

    py::class_<Requirements, std::unique_ptr<Requirements>> requirements(m, "RuntimeContextRequirements");
    requirements.def(py::init<>());
    def_value_member<&Requirements::required_artifact_ids>(requirements, "required_artifact_ids");
    def_value_member<&Requirements::required_skill_artifact_ids>(requirements, "required_skill_artifact_ids");

    py::class_<Data, std::unique_ptr<Data>> data(m, "ContextTransformReceiptData");
    data.def(py::init<>());
    def_value_member<&Data::source_context_epoch_id>(data, "source_context_epoch_id");
    def_value_member<&Data::transformer_identity>(data, "transformer_identity");
    def_value_member<&Data::input_artifact_ids>(data, "input_artifact_ids");
    def_value_member<&Data::output_artifact_ids>(data, "output_artifact_ids");
    def_value_member<&Data::preserved_required_artifact_ids>(data, "preserved_required_artifact_ids");

    auto receipt = sealed_record_class<ContextTransformReceipt>(m, "ContextTransformReceipt");
    receipt.def_property_readonly("source_context_epoch_id", &ContextTransformReceipt::source_context_epoch_id);
    receipt.def_property_readonly("transformer_identity", &ContextTransformReceipt::transformer_identity);
    receipt.def_property_readonly("input_artifact_ids", &ContextTransformReceipt::input_artifact_ids);
    receipt.def_property_readonly("output_artifact_ids", &ContextTransformReceipt::output_artifact_ids);
    receipt.def_property_readonly("preserved_required_artifact_ids",
                                  &ContextTransformReceipt::preserved_required_artifact_ids);
    finish_sealed_record(receipt);

    m.def("validate_context_transform_receipt", &context::validate_context_transform_receipt);
}

}  // namespace tovaline::pybind
