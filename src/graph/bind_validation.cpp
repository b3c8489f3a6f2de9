// Graph definition validation: the schema version, diagnostics and reports,
// validate() and upgrade_topology().
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "module/convert.hpp"
#include "graph/bind_records.hpp"
#include "tovaline/graph/compiler.hpp"
#include "tovaline/graph/validation.hpp"

namespace py = pybind11;

namespace tovaline::pybind {
namespace {

using graph::Diagnostic;
using graph::ValidationReport;

// Copies each pointed-to Diagnostic, in order, into a list the caller owns, so errors() and
// warnings() results stay valid after the report is gone; an empty input gives an empty list.
std::vector<Diagnostic> copies(const std::vector<const Diagnostic*>& found) {
    std::vector<Diagnostic> out;
    out.reserve(found.size());
    for (const Diagnostic* diagnostic : found) out.push_back(*diagnostic);
    return out;
}

// Compiles only to examine: the graph (and every node a factory made for it,
// Python ones included) is gone when this returns. The caller holds the lock.
ValidationReport validate_definition(py::handle definition) {
    graph::NodeContext context;
    // Must be set before compile(), which receives this context.
    context.examine_only = true;
    // The Python definition is first converted to JSON; the report is computed from the compiled
    // graph, and both are discarded when this returns.
    graph::CompiledGraph compiled = graph::GraphCompiler::compile(py_to_json(definition), context);
    return graph::GraphValidator::validate(compiled);
}

}  // namespace

// Exposes the engine's GRAPH_SCHEMA_VERSION to Python under the name TOPOLOGY_SCHEMA_VERSION.
void bind_topology_version(py::module_& m) { m.attr("TOPOLOGY_SCHEMA_VERSION") = graph::GRAPH_SCHEMA_VERSION; }

void bind_validation(py::module_& m) {
    // Every property is read-only and returns its field by value, and `witness` is converted from
    // JSON again on each read, so two reads give two separate Python objects.
    py::class_<Diagnostic>(m, "Diagnostic", "One thing the validator found.")
        .def_property_readonly(
            "code", [](const Diagnostic& d) { return d.code; }, "Catalog code, E3..E11 \u2014 see docs/dsl \u00a75.")
        .def_property_readonly(
            "severity", [](const Diagnostic& d) { return d.severity; }, "\"error\" | \"warning\"")
        .def_property_readonly(
            "path", [](const Diagnostic& d) { return d.path; }, "Where in the definition, JSON-path-ish.")
        .def_property_readonly(
            "message", [](const Diagnostic& d) { return d.message; }, "Human-readable and self-contained.")
        .def_property_readonly(
            "witness", [](const Diagnostic& d) { return json_to_py(d.witness); },
            "A machine-readable counterexample \u2014 the thing that is actually wrong, not a description of it.")
        .def("__repr__", [](const Diagnostic& d) {
            // Builds the form "<severity code path: message>", with fields in that order.
            return "<" + d.severity + " " + d.code + " " + d.path + ": " + d.message + ">";
        });

    py::class_<ValidationReport>(
        m, "ValidationReport",
        "What the validator found. Errors will make compile() throw; warnings will not, and are worth reading anyway.")
        .def("has_errors", &ValidationReport::has_errors)
        .def_property_readonly("diagnostics",
                               [](py::object self) {
                                   // Views into this report, each keeping it alive.
                                   const auto& report = self.cast<const ValidationReport&>();
                                   // A new list is built on every access to `diagnostics`, but its
                                   // items refer into the report rather than copying it.
                                   py::list views;
                                   for (const Diagnostic& diagnostic : report.diagnostics) {
                                       // With reference_internal and `self` as the parent, each
                                       // view keeps the report alive, so a view outliving its
                                       // report variable never reads freed memory.
                                       views.append(py::cast(&diagnostic, py::return_value_policy::reference_internal, self));
                                   }
                                   // This differs from errors() and warnings(), which return
                                   // independent copies.
                                   return views;
                               })
        .def(
            "errors", [](const ValidationReport& report) { return copies(report.errors()); },
            "The diagnostics that are errors.")
        .def("warnings", [](const ValidationReport& report) { return copies(report.warnings()); })
        .def("summary", &ValidationReport::summary, "Every diagnostic, as one block of text.")
        .def(
            "__bool__", [](const ValidationReport& report) { return !report.has_errors(); },
            "True when the graph is clean, so ``if not validate(defn): ...`` reads the way you would say it.");

    // A report whose only diagnostics are warnings is still truthy, because __bool__ checks
    // has_errors() alone.
    m.def("validate", &validate_definition, py::arg("definition"),
          "Check a graph definition and hand back the report \u2014 dangling edges, unreachable nodes, dead barriers "
          "\u2014 instead of finding out when compile() throws.\n\n"
          "    report = tv.validate(definition)\n"
          "    if report.has_errors():\n"
          "        print(report.summary())\n");

    // The definition goes from Python to JSON, is upgraded, and comes back as a new Python object
    // built from the upgraded JSON.
    m.def(
        "upgrade_topology",
        [](py::handle definition) { return json_to_py(graph::GraphCompiler::upgrade_to_latest(py_to_json(definition))); },
        py::arg("definition"),
        "Return a lossless strict-schema upgrade of a legacy graph definition. Ignored legacy fields are preserved as "
        "x-upgraded-* annotations.");
}

}  // namespace tovaline::pybind
