// RunMetadata: invocation metadata that the engine copies into the run context.
#include <cstdint>
#include <memory>
#include <string>

#include "graph/bind_records.hpp"
#include "module/maybe_shared.hpp"
#include "module/record_properties.hpp"
#include "tovaline/graph/run_config.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

using core::CancelToken;
using graph::RunMetadata;

// Text fields go through TextArg on construction and the text property helpers afterward; the
// deadline is reachable only through set_timeout_ms, clear_deadline and has_deadline.
void bind_run_metadata(py::module_& m) {
    py::class_<RunMetadata> metadata_class(m, "RunMetadata",
                            "Invocation metadata copied into RunContext. timeout_ms becomes an absolute monotonic "
                            "deadline when assigned.");
    // Starts from a default RunMetadata, so a None timeout leaves it without a deadline.
    metadata_class.def(
        py::init([](const py::object& timeout_ms, TextArg trace_id, TextArg run_id, TextArg owner_scope,
                    MaybeShared<core::CancelToken> budget_cancel_token) {
                 RunMetadata metadata;
                 // Converted here rather than by the signature so that None can mean
                 // "no deadline"; a value that is no unsigned 64-bit int is a cast error.
                 if (!timeout_ms.is_none()) metadata.set_timeout_ms(timeout_ms.cast<std::uint64_t>());
                 // Each text argument is taken with its qualified field name as the label.
                 metadata.trace_id = std::move(trace_id).take("RunMetadata.trace_id");
                 metadata.run_id = std::move(run_id).take("RunMetadata.run_id");
                 metadata.owner_scope = std::move(owner_scope).take("RunMetadata.owner_scope");
                 // Moves the handle in, so the metadata shares the token that the caller passed.
                 metadata.budget_cancel_token = std::move(budget_cancel_token.handle);
                 return metadata;
             }),
             py::arg("timeout_ms") = py::none(), py::arg("trace_id") = "", py::arg("run_id") = "",
             py::arg("owner_scope") = "", py::arg("budget_cancel_token") = py::none());
    def_text_property(metadata_class, "trace_id", &RunMetadata::trace_id);
    def_text_property(metadata_class, "run_id", &RunMetadata::run_id);
    def_text_property(metadata_class, "owner_scope", &RunMetadata::owner_scope);
    // set_timeout_ms converts a relative timeout into an absolute deadline at the moment it is
    // called, and clear_deadline removes it, which has_deadline then reports as False.
    metadata_class.def_readwrite("budget_cancel_token", &RunMetadata::budget_cancel_token)
        .def_property_readonly("has_deadline", &RunMetadata::has_deadline)
        .def("set_timeout_ms", [](RunMetadata& self, std::uint64_t ms) { self.set_timeout_ms(ms); })
        .def("clear_deadline", &RunMetadata::clear_deadline);
}

}  // namespace tovaline::pybind
