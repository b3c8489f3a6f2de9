// RunResult: how a run ended.
#include "graph/write_lists.hpp"

#include <pybind11/stl.h>

#include <memory>

#include "checkpoint/lent_lists.hpp"
#include "graph/bind_records.hpp"
#include "graph/run_result_entries.hpp"
#include "module/convert.hpp"
#include "module/typed_object.hpp"
#include "tovaline/graph/run_result.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

using graph::RunResult;

void bind_run_result(py::module_& m) {
    py::class_<RunResult, std::unique_ptr<RunResult>> result(
        m, "RunResult",
        "Run completion record: serialized final state, interrupt info, checkpoint id, and execution trace.");
    result.def(py::init<>());
    // A run's output is its final state, channel name to value (and the engine's
    // own run information under "_tovaline"); a result made by hand has none.
    // Its lists are converted as it is read, from the segments the run shares.
    result.def_property_readonly("output", [](const RunResult& self) {
        return Typed<py::typing::Dict<py::str, py::object>>(values_to_py(self.output, self.output_lists));
    });
    result.def_property_readonly("max_steps_exhausted", &RunResult::max_steps_exhausted,
                                 "True when max_steps stopped execution while runnable work remained.");
    result.def_readonly("interrupted", &RunResult::interrupted);
    result.def_readonly("interrupt_node", &RunResult::interrupt_node);
    result.def_property_readonly("interrupt_value",
                                 [](const RunResult& self) { return json_to_py(self.interrupt_value); });
    result.def_readonly("checkpoint_id", &RunResult::checkpoint_id);
    result.def_readonly("execution_trace", &RunResult::execution_trace);
    // A live view: writing a field through it changes this result's record.
    result.def_property_readonly(
        "usage", [](LiveRef<RunResult> self) { return member_view<&RunResult::usage>(self.object, *self); },
        "Token usage for the whole run, subgraphs included. Zero when the graph made no LLM calls.");
    install_run_result_entries(result);
}

}  // namespace tovaline::pybind
