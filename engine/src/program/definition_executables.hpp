#pragma once
// What a graph definition uses of a registry (its node types, channel reducers
// and edge conditions) and whether the graph compiler takes it, found the same
// way by the compiler and by admission.

#include <functional>
#include <string>
#include <vector>

#include "tovaline/core/json.hpp"
#include "tovaline/program/enumerations.hpp"

namespace tovaline::program {

// Calls `use` once per node type, named reducer and condition of `definition`,
// in definition order, and of every graph nested in one of its subgraph nodes
// (those run whatever their nested graph names, so it is checked like their
// own); members of the wrong shape are skipped (the graph compiler refuses them).
void for_each_executable(const json& definition,
                         const std::function<void(ExecutableKind kind, const std::string& name)>& use);

// Compiles `definition` only to examine it: its nodes are built to check their
// configuration, never run. Throws what the graph compiler throws.
void examine_definition(const json& definition);

// The reducers every definition may name without a registry entry.
bool is_builtin_reducer(const std::string& name);

// Names the authoring manifest says a program does not have.
const std::vector<std::string>& unavailable_names();

}  // namespace tovaline::program
