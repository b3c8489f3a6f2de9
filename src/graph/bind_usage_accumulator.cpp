// UsageAccumulator: token totals shared across runs.
#include <memory>
#include <string>

#include "graph/bind_records.hpp"
#include "tovaline/graph/run_result.hpp"
#include "tovaline/graph/usage_accumulator.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

// Registers UsageAccumulator on module `m`.
void bind_usage_accumulator(py::module_& m) {
    // The shared_ptr holder means the Python object and any other holder of that pointer share one
    // accumulator, so totals can keep growing across runs.
    py::class_<graph::UsageAccumulator, std::shared_ptr<graph::UsageAccumulator>>(
        m, "UsageAccumulator",
        "Running token total. Pass to RunConfig.usage to accumulate across runs; read RunResult.usage for a "
        "single run's cost.")
        .def(py::init<>())
        .def("snapshot", &graph::UsageAccumulator::snapshot, "Current totals as a ChatCompletion.Usage.")
        .def("__repr__", [](const graph::UsageAccumulator& self) {
            // Uses clamped_total() instead of a full snapshot, giving for example
            // "<UsageAccumulator total=42>".
            return "<UsageAccumulator total=" + std::to_string(self.clamped_total()) + ">";
        });
}

}  // namespace tovaline::pybind
