// ContextArtifactData and the sealed ContextArtifact, which adds the digest of
// its content.
#include <pybind11/pybind11.h>

#include "context/bindings.hpp"
#include "context/sealed_records.hpp"
#include "module/field_properties.hpp"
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
    def_data_fields<Data>(data);

    auto artifact = sealed_record_class<ContextArtifact>(m, "ContextArtifact");
    // Fields are bound in two passes around content_digest; all_but and only together cover each
    // field once, with content bound after the digest.
    def_sealed_fields<ContextArtifact>(artifact, FieldPick::all_but({"content"}));
    // Read-only and computed by ContextArtifact, so Python can read the digest but never set it.
    artifact.def_property_readonly("content_digest", &ContextArtifact::content_digest);
    def_sealed_fields<ContextArtifact>(artifact, FieldPick::only({"content"}));
    finish_sealed_record(artifact);
}

}  // namespace tovaline::pybind
