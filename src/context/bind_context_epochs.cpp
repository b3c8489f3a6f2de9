// ContextEpochData and the sealed ContextEpoch. Artifact ids cross as a new
// list on every read, both ways.
#include "graph/write_lists.hpp"

#include <pybind11/stl.h>

#include "context/bindings.hpp"
#include "context/sealed_records.hpp"
#include "module/field_properties.hpp"
#include "tovaline/context/context_epoch.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

void bind_context_epochs(py::module_& m) {
    using context::ContextEpoch;
    using Data = context::ContextEpochData;

    py::class_<Data, std::unique_ptr<Data>> data(m, "ContextEpochData");
    data.def(py::init<>());
    def_data_fields<Data>(data);

    auto epoch = sealed_record_class<ContextEpoch>(m, "ContextEpoch");
    def_sealed_fields<ContextEpoch>(epoch);
    finish_sealed_record(epoch);
}

}  // namespace tovaline::pybind
