#include "testing/records_testing.hpp"

#include <cstdint>
#include <memory>

#include "module/convert.hpp"
#include "tovaline/graph/run_result.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

void add_records_testing(py::module_& m) {
    m.def("run_result_with_output", [](const py::object& output) {
        graph::RunResult result;
        result.output = py_to_json(output);
        return result;
    });
    m.def("usage_accumulator_with", [](std::int64_t prompt, std::int64_t completion, std::int64_t total) {
        auto usage = std::make_shared<UsageAccumulator>();
        usage->add(prompt, completion, total);
        return usage;
    });
}

}  // namespace tovaline::pybind
