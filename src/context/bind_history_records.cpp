// RuntimeHistoryRecordData (a live view of its message, an optional payload)
// and the sealed RuntimeHistoryRecord, which shows neither the source payload
// nor its media type.
#include "module/record_property.hpp"
#include "graph/write_lists.hpp"

#include <pybind11/stl.h>

#include "context/bindings.hpp"
#include "context/sealed_records.hpp"
#include "module/field_properties.hpp"
#include "module/record_properties.hpp"
#include "tovaline/context/history_record.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

void bind_history_records(py::module_& m) {
    using context::RuntimeHistoryRecord;
    using Data = context::RuntimeHistoryRecordData;

    py::class_<Data, std::unique_ptr<Data>> data(m, "RuntimeHistoryRecordData");
    data.def(py::init<>());
    def_data_fields<Data>(data);

    auto record = sealed_record_class<RuntimeHistoryRecord>(m, "RuntimeHistoryRecord");
    def_sealed_fields<RuntimeHistoryRecord>(record, FieldPick::all_but({"source_payload", "source_media_type"}));
    finish_sealed_record(record);
}

}  // namespace tovaline::pybind
