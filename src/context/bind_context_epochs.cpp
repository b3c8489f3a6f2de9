// ContextEpochData and the sealed ContextEpoch. Artifact ids cross as a new
// list on every read, both ways.
#include "graph/write_lists.hpp"

#include <pybind11/stl.h>

#include "context/bindings.hpp"
#include "context/sealed_records.hpp"
#include "tovaline/context/context_epoch.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

void bind_context_epochs(py::module_& m) {
    using context::ContextEpoch;
    using Data = context::ContextEpochData;

    py::class_<Data, std::unique_ptr<Data>> data(m, "ContextEpochData");
    data.def(py::init<>());
    def_value_member<&Data::run_id>(data, "run_id");
    def_value_member<&Data::sequence>(data, "sequence");
    def_value_member<&Data::predecessor_id>(data, "predecessor_id");
    def_value_member<&Data::feed_id>(data, "feed_id");
    def_value_member<&Data::raw_from_sequence>(data, "raw_from_sequence");
    def_value_member<&Data::raw_through_sequence>(data, "raw_through_sequence");
    def_value_member<&Data::raw_window_digest>(data, "raw_window_digest");
    def_value_member<&Data::artifact_ids>(data, "artifact_ids");
    def_value_member<&Data::guarantee_profile>(data, "guarantee_profile");

    auto epoch = sealed_record_class<ContextEpoch>(m, "ContextEpoch");
    epoch.def_property_readonly("run_id", &ContextEpoch::run_id);
    epoch.def_property_readonly("sequence", &ContextEpoch::sequence);
    epoch.def_property_readonly("predecessor_id", &ContextEpoch::predecessor_id);
    epoch.def_property_readonly("feed_id", &ContextEpoch::feed_id);
    epoch.def_property_readonly("raw_from_sequence", &ContextEpoch::raw_from_sequence);
    epoch.def_property_readonly("raw_through_sequence", &ContextEpoch::raw_through_sequence);
    epoch.def_property_readonly("raw_window_digest", &ContextEpoch::raw_window_digest);
    epoch.def_property_readonly("artifact_ids", &ContextEpoch::artifact_ids);
    epoch.def_property_readonly("guarantee_profile", &ContextEpoch::guarantee_profile);
    finish_sealed_record(epoch);
}

}  // namespace tovaline::pybind
