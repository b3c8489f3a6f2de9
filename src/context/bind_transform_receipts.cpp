// RuntimeContextRequirements, the transform receipt pair and the module function
// that checks a transform receipt against its epoch, inputs and outputs.
#include "graph/write_lists.hpp"

#include <pybind11/stl.h>

#include "context/bindings.hpp"
#include "context/sealed_records.hpp"
#include "module/field_properties.hpp"
#include "tovaline/context/context_requirements.hpp"
#include "tovaline/context/transform_receipt.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

void bind_transform_receipts(py::module_& m) {
    using context::ContextTransformReceipt;
    using Requirements = context::RuntimeContextRequirements;
    using Data = context::ContextTransformReceiptData;

    // The requirements record is held by unique_ptr, so each Python object owns its C++ record. It
    // is made empty, and its two id lists are then set through the value members below.
    py::class_<Requirements, std::unique_ptr<Requirements>> requirements(m, "RuntimeContextRequirements");
    requirements.def(py::init<>());
    def_value_member<&Requirements::required_artifact_ids>(requirements, "required_artifact_ids");
    def_value_member<&Requirements::required_skill_artifact_ids>(requirements, "required_skill_artifact_ids");

    // This is the input record of the receipt. It is registered right before the sealed
    // ContextTransformReceipt so that the receipt's generated signatures can show its Python class
    // name.
    py::class_<Data, std::unique_ptr<Data>> data(m, "ContextTransformReceiptData");
    data.def(py::init<>());
    def_data_fields<Data>(data);

    // The order here is required: sealed_record_class adds create and parse, def_sealed_fields
    // adds the read-only accessors, and finish_sealed_record adds id and serialize_canonical last.
    auto receipt = sealed_record_class<ContextTransformReceipt>(m, "ContextTransformReceipt");
    def_sealed_fields<ContextTransformReceipt>(receipt);
    finish_sealed_record(receipt);

    // The function is bound straight to the engine function and comes after all three classes, so
    // its generated signature can show their Python names.
    m.def("validate_context_transform_receipt", &context::validate_context_transform_receipt);
}

}  // namespace tovaline::pybind
