// The program layer's enumerations and its two numeric records. No docstrings;
// enumeration members are class attributes only. A budget is a plain value that
// Python fills field by field; a usage only ever comes from a result.
#include <pybind11/pybind11.h>

#include "module/enum_binding.hpp"
#include "program/bindings.hpp"
#include "tovaline/program/budget.hpp"
#include "tovaline/program/enumerations.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

void bind_program_values(py::module_& m) {
    using namespace program;
    bind_enum<SourceKind>(m);
    bind_enum<ExecutionGuarantee>(m);
    bind_enum<ProgramTerminalStatus>(m);

    py::class_<RunBudget>(m, "ProgramRunBudget")
        .def(py::init<>())
        .def_readwrite("wall_time_ms", &RunBudget::wall_time_ms)
        .def_readwrite("model_tokens", &RunBudget::model_tokens)
        .def_readwrite("monetary_microunits", &RunBudget::monetary_microunits)
        .def_readwrite("max_concurrency", &RunBudget::max_concurrency)
        .def_readwrite("max_program_operations", &RunBudget::max_program_operations)
        .def_readwrite("max_core_steps", &RunBudget::max_core_steps)
        .def_readwrite("max_dynamic_compiles", &RunBudget::max_dynamic_compiles)
        .def_readwrite("max_child_depth", &RunBudget::max_child_depth)
        .def_readwrite("max_total_children", &RunBudget::max_total_children);

    py::class_<ProgramUsage>(m, "ProgramUsage")
        .def_readonly("wall_time_ms", &ProgramUsage::wall_time_ms)
        .def_readonly("model_tokens", &ProgramUsage::model_tokens)
        .def_readonly("monetary_microunits", &ProgramUsage::monetary_microunits)
        .def_readonly("program_operations", &ProgramUsage::program_operations)
        .def_readonly("core_steps", &ProgramUsage::core_steps)
        .def_readonly("peak_concurrency", &ProgramUsage::peak_concurrency);
}

}  // namespace tovaline::pybind
