// The sealed records a compilation and a run yield: ProgramBundle,
// ProgramVersion and ProgramResult. Read-only; every read builds a new Python
// value (nested records become dicts), so nothing Python holds refers into a
// record. parse takes a str, bytes or bytearray by position only.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string_view>

#include "module/convert.hpp"
#include "program/bindings.hpp"
#include "tovaline/program/program_bundle.hpp"
#include "tovaline/program/program_result.hpp"
#include "tovaline/program/program_version.hpp"

namespace py = pybind11;

namespace tovaline::pybind {
namespace {

// Builds one dict per sealed core definition with the keys name, definition_hash and definition.
// The name and hash are passed through, and the definition JSON goes through json_to_py on each
// call.
py::dict sealed_core_definition_to_dict(const program::SealedCoreDefinition& definition) {
    py::dict dict;
    dict["name"] = definition.name;
    dict["definition_hash"] = definition.definition_hash;
    dict["definition"] = json_to_py(definition.definition);
    return dict;
}

// Each diagnostic gets the same three-key shape as a core definition: code and message are passed
// through, and the witness JSON is converted.
py::dict program_diagnostic_to_dict(const program::ProgramDiagnostic& diagnostic) {
    py::dict dict;
    dict["code"] = diagnostic.code;
    dict["message"] = diagnostic.message;
    dict["witness"] = json_to_py(diagnostic.witness);
    return dict;
}

// Takes the optional exactly as the result stores it. An absent failure becomes None rather than
// an empty dict, so Python can test `result.failure is None`.
py::object program_failure_to_dict(const std::optional<program::ProgramFailure>& failure) {
    if (!failure) return py::none();
    py::dict dict;
    dict["code"] = failure->code;
    dict["message"] = failure->message;
    dict["operation_id"] = failure->operation_id;
    dict["core_node"] = failure->core_node;
    dict["attempts"] = failure->attempts;
    dict["witness"] = json_to_py(failure->witness);
    return dict;
}

// Keeps the records' order and calls convert once per record. An empty vector gives an empty list,
// so a bundle with no diagnostics reads as [].
template <class Record, class Convert>
py::list list_of(const std::vector<Record>& records, Convert convert) {
    py::list list;
    for (const Record& record : records) list.append(convert(record));
    return list;
}

}  // namespace

void bind_program_bundle(py::module_& m) {
    using program::ProgramBundle;
    // No constructor is bound, so Python gets a ProgramBundle only from parse or from
    // ProgramCompiler.compile.
    py::class_<ProgramBundle>(m, "ProgramBundle")
        .def_static("parse", [](std::string_view text) { return ProgramBundle::parse(text); })
        .def_property_readonly("id", &ProgramBundle::id)
        .def_property_readonly("source_kind", &ProgramBundle::source_kind)
        .def_property_readonly("source_hash", &ProgramBundle::source_hash)
        .def_property_readonly("execution_guarantee", &ProgramBundle::execution_guarantee)
        .def_property_readonly("sealed_core_definitions",
                               [](const ProgramBundle& self) {
                                   // The converter function is passed by name and list_of calls it
                                   // on each element.
                                   return list_of(self.sealed_core_definitions(), sealed_core_definition_to_dict);
                               })
        .def_property_readonly(
            "diagnostics",
            [](const ProgramBundle& self) { return list_of(self.diagnostics(), program_diagnostic_to_dict); })
        .def("serialize_canonical", &ProgramBundle::serialize_canonical);
}

void bind_program_version(py::module_& m) {
    using program::ProgramVersion;
    // The Python property owner_scope reads the C++ accessor ownership_scope, so searches for one
    // name will not find the other.
    py::class_<ProgramVersion>(m, "ProgramVersion")
        .def_static("parse", [](std::string_view text) { return ProgramVersion::parse(text); })
        .def_property_readonly("id", &ProgramVersion::id)
        .def_property_readonly("bundle_id", &ProgramVersion::bundle_id)
        .def_property_readonly("owner_scope", &ProgramVersion::ownership_scope)
        .def_property_readonly("execution_guarantee", &ProgramVersion::execution_guarantee)
        .def("serialize_canonical", &ProgramVersion::serialize_canonical);
}

void bind_program_result(py::module_& m) {
    using program::ProgramResult;
    // Only output and failure are converted by hand here. The rest return their C++ types through
    // pybind's registered conversions; ProgramUsage and ProgramTerminalStatus are bound in the
    // program values group.
    py::class_<ProgramResult>(m, "ProgramResult")
        .def_static("parse", [](std::string_view text) { return ProgramResult::parse(text); })
        .def_property_readonly("id", &ProgramResult::id)
        .def_property_readonly("status", &ProgramResult::status)
        .def_property_readonly("run_id", &ProgramResult::run_id)
        .def_property_readonly("program_version_id", &ProgramResult::program_version_id)
        .def_property_readonly("output", [](const ProgramResult& self) { return json_to_py(self.output()); })
        .def_property_readonly("usage", &ProgramResult::usage)
        .def_property_readonly("remaining_budget", &ProgramResult::remaining_budget)
        .def_property_readonly("execution_trace", &ProgramResult::execution_trace)
        .def_property_readonly("failure",
                               [](const ProgramResult& self) { return program_failure_to_dict(self.failure()); })
        .def("serialize_canonical", &ProgramResult::serialize_canonical);
}

}  // namespace tovaline::pybind
