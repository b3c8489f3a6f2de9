// ContextArtifactData and the sealed ContextArtifact, which adds the digest of
// its content.
#include <pybind11/pybind11.h>

#include "context/bindings.hpp"
#include "context/sealed_records.hpp"
#include "module/record_properties.hpp"
#include "graph/write_lists.hpp"
#include "tovaline/context/context_artifact.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

void bind_context_artifacts(py::module_& m) {
    using context::ContextArtifact;
    using Data = context::ContextArtifactData;

    py::class_<Data, std::unique_ptr<Data>> data(m, "ContextArtifactData");
    data.def(py::init<>());
    def_value_member<&Data::kind>(data, "kind");
    def_value_member<&Data::producer_id>(data, "producer_id");
    def_value_member<&Data::source_digest>(data, "source_digest");
    def_value_member<&Data::source_feed_id>(data, "source_feed_id");
    def_value_member<&Data::covers_from_sequence>(data, "covers_from_sequence");
    def_value_member<&Data::covers_through_sequence>(data, "covers_through_sequence");
    def_value_member<&Data::media_type>(data, "media_type");
    def_value_member<&Data::placement>(data, "placement");
    def_value_member<&Data::priority>(data, "priority");
    def_value_member<&Data::required>(data, "required");
    def_json_property(data, "content", &Data::content);

    auto artifact = sealed_record_class<ContextArtifact>(m, "ContextArtifact");
    artifact.def_property_readonly("kind", &ContextArtifact::kind);
    artifact.def_property_readonly("producer_id", &ContextArtifact::producer_id);
    artifact.def_property_readonly("source_digest", &ContextArtifact::source_digest);
    artifact.def_property_readonly("source_feed_id", &ContextArtifact::source_feed_id);
    artifact.def_property_readonly("covers_from_sequence", &ContextArtifact::covers_from_sequence);
    artifact.def_property_readonly("covers_through_sequence", &ContextArtifact::covers_through_sequence);
    artifact.def_property_readonly("media_type", &ContextArtifact::media_type);
    artifact.def_property_readonly("placement", &ContextArtifact::placement);
    artifact.def_property_readonly("priority", &ContextArtifact::priority);
    artifact.def_property_readonly("required", &ContextArtifact::required);
    artifact.def_property_readonly("content_digest", &ContextArtifact::content_digest);
    artifact.def_property_readonly("content", [](const ContextArtifact& self) { return json_to_py(self.content()); });
    finish_sealed_record(artifact);
}

}  // namespace tovaline::pybind
