#pragma once
// The program layer's registration groups, each called by init_program at its
// place in the area's fixed order.

#include <pybind11/pybind11.h>

namespace tovaline::pybind {

void bind_authoring_manifest(pybind11::module_& m);  // javascript_authoring_capability_manifest
void bind_program_values(pybind11::module_& m);      // the enumerations, ProgramRunBudget, ProgramUsage
void bind_program_sources(pybind11::module_& m);     // ProgramSource, ProgramRegistrySnapshot
void bind_registry_builder(pybind11::module_& m);    // ProgramRegistryBuilder
void bind_program_bundle(pybind11::module_& m);      // ProgramBundle
void bind_program_compiler(pybind11::module_& m);    // ProgramCompiler
void bind_program_version(pybind11::module_& m);     // ProgramVersion
void bind_program_result(pybind11::module_& m);      // ProgramResult
void bind_program_handle(pybind11::module_& m);      // ProgramHandle
void bind_local_program_host(pybind11::module_& m);  // LocalProgramHost

}  // namespace tovaline::pybind
