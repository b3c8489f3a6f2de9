#pragma once
// The record families of the runtime-context binding, each registered by
// init_context at its place in the area's fixed order.

#include <pybind11/pybind11.h>

namespace tovaline::pybind {

void bind_engine_interposition(pybind11::module_& m);  // GraphEngine.set_runtime_interposition
void bind_context_enumerations(pybind11::module_& m);
void bind_history_records(pybind11::module_& m);
void bind_context_artifacts(pybind11::module_& m);
void bind_context_epochs(pybind11::module_& m);
void bind_assembly_receipts(pybind11::module_& m);
void bind_context_stores(pybind11::module_& m);
void bind_transform_receipts(pybind11::module_& m);
void bind_turn_assembler(pybind11::module_& m);
void bind_dispatch_receipts(pybind11::module_& m);
void bind_dispatch_receipt_stores(pybind11::module_& m);
void bind_interposition(pybind11::module_& m);

}  // namespace tovaline::pybind
