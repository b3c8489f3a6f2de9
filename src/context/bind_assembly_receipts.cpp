// ContextAssemblyReceiptData and the sealed ContextAssemblyReceipt, whose create
// and parse also take the epoch and the artifacts the receipt is judged against.
#include "graph/write_lists.hpp"

#include <pybind11/stl.h>

#include "context/bindings.hpp"
#include "context/sealed_records.hpp"
#include "module/field_properties.hpp"
#include "tovaline/context/assembly_receipt.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

void bind_assembly_receipts(py::module_& m) {
    using context::ContextAssemblyReceipt;
    using Data = context::ContextAssemblyReceiptData;

    py::class_<Data, std::unique_ptr<Data>> data(m, "ContextAssemblyReceiptData");
    data.def(py::init<>());
    def_data_fields<Data>(data);

    auto receipt = sealed_record_class<ContextAssemblyReceipt>(m, "ContextAssemblyReceipt");
    def_sealed_fields<ContextAssemblyReceipt>(receipt);
    finish_sealed_record(receipt);
}

}  // namespace tovaline::pybind
