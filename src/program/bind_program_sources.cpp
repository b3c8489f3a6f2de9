// The two sealed inputs of compilation, program sources and registry
// snapshots, and the JavaScript authoring vocabulary. Thin: each member calls
// one engine operation with the interpreter lock held and converts the result;
// JSON members give a new Python value on every read.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "module/convert.hpp"
#include "program/bindings.hpp"
#include "tovaline/program/authoring_manifest.hpp"
#include "tovaline/program/program_source.hpp"
#include "tovaline/program/registry_snapshot.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

void bind_authoring_manifest(py::module_& m) {
    m.def(
        "javascript_authoring_capability_manifest",
        [] { return json_to_py(program::javascript_authoring_capability_manifest()); },
        "Return the installed QuickJS graph-builder and command vocabulary.");
}

void bind_program_sources(py::module_& m) {
    using program::ProgramSource;
    using program::RegistrySnapshot;

    py::class_<ProgramSource>(m, "ProgramSource")
        .def_static(
            "from_javascript",
            [](std::string source_id, std::string source_text) {
                return ProgramSource::from_javascript(std::move(source_id), std::move(source_text), {}, {}, {});
            },
            py::arg("source_id"), py::arg("source_text"))
        .def_static("parse", [](std::string_view text) { return ProgramSource::parse(text); })
        .def_property_readonly("kind", &ProgramSource::kind)
        .def_property_readonly("source_id", &ProgramSource::source_id)
        .def_property_readonly("source_hash", &ProgramSource::source_hash)
        .def_property_readonly("document", [](const ProgramSource& self) { return json_to_py(self.document()); })
        .def("serialize_canonical", &ProgramSource::serialize_canonical);

    py::class_<RegistrySnapshot>(m, "ProgramRegistrySnapshot")
        .def_property_readonly("fingerprint", &RegistrySnapshot::fingerprint)
        .def_property_readonly("manifest", [](const RegistrySnapshot& self) { return json_to_py(self.manifest()); })
        .def("serialize_canonical", &RegistrySnapshot::serialize_canonical);
}

}  // namespace tovaline::pybind
