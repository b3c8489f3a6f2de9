// ProgramCompiler: compiles sources against one registry snapshot, with the
// one configuration every compiler of the module gets. Compilation runs on the
// engine's JavaScript thread while this thread waits without the interpreter lock.
#include <pybind11/pybind11.h>

#include <memory>

#include "module/text_arg.hpp"
#include "program/bindings.hpp"
#include "program/compile_reporting.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

void bind_program_compiler(py::module_& m) {
    using program::ProgramCompiler;
    py::class_<ProgramCompiler>(m, "ProgramCompiler")
        .def(py::init([](const program::RegistrySnapshot& registry, TextArg compiler_build_id) {
                 return std::make_unique<ProgramCompiler>(
                     registry,
                     program::make_program_compiler_config(std::move(compiler_build_id).take("compiler_build_id")));
             }),
             py::arg("registry"), py::arg("compiler_build_id") = "tovaline-python-program/v1")
        .def(
            "compile",
            [](const ProgramCompiler& compiler, const program::ProgramSource& source, const py::object& budget) {
                // A budget of zeros leaves every limit as configured.
                const program::RunBudget copy = budget.is_none() ? program::RunBudget{} : budget.cast<program::RunBudget>();
                return compile_reporting(compiler, source, copy);
            },
            py::arg("source"), py::arg("budget") = py::none());
}

}  // namespace tovaline::pybind
