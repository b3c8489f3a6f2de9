// Programs. Registered in one fixed order, every type before the first
// signature that names it, so signatures show Python class names.
#include "module/initialisers.hpp"
#include "program/bindings.hpp"

namespace tovaline::pybind {

void init_program(pybind11::module_& m) {
    bind_authoring_manifest(m);
    // ProgramSourceKind, ExecutionGuarantee, ProgramTerminalStatus, ProgramRunBudget, ProgramUsage.
    bind_program_values(m);
    bind_program_sources(m);    // ProgramSource, ProgramRegistrySnapshot
    bind_registry_builder(m);   // ProgramRegistryBuilder
    bind_program_bundle(m);     // ProgramBundle
    bind_program_compiler(m);   // ProgramCompiler
    bind_program_version(m);    // ProgramVersion
    bind_program_result(m);     // ProgramResult
    bind_program_handle(m);     // ProgramHandle
    bind_local_program_host(m); // LocalProgramHost
}

}  // namespace tovaline::pybind
