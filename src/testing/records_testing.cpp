/*
 * Adds three makers of engine records that Python cannot build alone: a run result holding a given
 * output, a tool handed out through the engine's Tool base, and a usage accumulator already
 * holding one add of three counts.
 */
#include "testing/records_testing.hpp"

#include <cstdint>
#include <memory>
#include <string>

#include "module/convert.hpp"
#include "tovaline/graph/run_result.hpp"
#include "tovaline/graph/usage_accumulator.hpp"
#include "tovaline/model/tool.hpp"

namespace py = pybind11;

namespace tovaline::pybind {
namespace {

// An engine tool that Python can hold but not build by itself.
class NamedTool : public model::Tool {
public:
    explicit NamedTool(std::string name) : name_(std::move(name)) {}
    model::ChatTool get_definition() const override { return model::ChatTool{name_, "", json::object()}; }
    // Echoes its arguments as JSON text, so a test can see exactly what the tool was called with.
    std::string execute(const json& arguments) override { return arguments.dump(); }
    std::string get_name() const override { return name_; }

private:
    std::string name_;
};

}  // namespace

void add_records_testing(py::module_& m) {
    m.def("run_result_with_output", [](const py::object& output) {
        graph::RunResult result;
        result.output = py_to_json(output);
        return result;
    });
    // Returned as the base Tool pointer, so Python gets the engine's tool type rather than this
    // class.
    m.def("engine_tool", [](std::string name) -> std::shared_ptr<model::Tool> { return std::make_shared<NamedTool>(std::move(name)); });
    m.def("usage_accumulator_with", [](std::int64_t prompt, std::int64_t completion, std::int64_t total) {
        auto usage = std::make_shared<graph::UsageAccumulator>();
        usage->add(prompt, completion, total);
        return usage;
    });
}

}  // namespace tovaline::pybind
