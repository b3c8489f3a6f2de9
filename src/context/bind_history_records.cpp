// RuntimeHistoryRecordData (a live view of its message, an optional payload)
// and the sealed RuntimeHistoryRecord, which shows neither the source payload
// nor its media type.
#include "module/record_property.hpp"
#include "graph/write_lists.hpp"

#include <pybind11/stl.h>

#include "context/bindings.hpp"
#include "context/sealed_records.hpp"
#include "module/record_properties.hpp"
#include "tovaline/context/history_record.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

void bind_history_records(py::module_& m) {
    using context::RuntimeHistoryRecord;
    using Data = context::RuntimeHistoryRecordData;

    py::class_<Data, std::unique_ptr<Data>> data(m, "RuntimeHistoryRecordData");
    data.def(py::init<>());
    def_value_member<&Data::feed_id>(data, "feed_id");
    def_value_member<&Data::sequence>(data, "sequence");
    def_value_member<&Data::message_id>(data, "message_id");
    def_value_member<&Data::trust>(data, "trust");
    def_view_member<&Data::message>(data, "message");
    def_record_property(
        data, "source_payload", [](LiveRef<Data> self) { return optional_json_to_py(self->source_payload); },
        [](LiveRef<Data> self, const py::object& value) { self->source_payload = optional_py_to_json(value); });
    def_value_member<&Data::source_media_type>(data, "source_media_type");
    def_value_member<&Data::predecessor_id>(data, "predecessor_id");

    auto record = sealed_record_class<RuntimeHistoryRecord>(m, "RuntimeHistoryRecord");
    record.def_property_readonly("feed_id", &RuntimeHistoryRecord::feed_id);
    record.def_property_readonly("sequence", &RuntimeHistoryRecord::sequence);
    record.def_property_readonly("message_id", &RuntimeHistoryRecord::message_id);
    record.def_property_readonly("trust", &RuntimeHistoryRecord::trust);
    record.def_property_readonly("message", [](const RuntimeHistoryRecord& self) { return self.message(); });
    record.def_property_readonly("predecessor_id", &RuntimeHistoryRecord::predecessor_id);
    finish_sealed_record(record);
}

}  // namespace tovaline::pybind
