#pragma once
// What JavaScript programs may use: the graph-builder calls a program makes to
// build graph definitions and the commands by which it hands them over.

#include "tovaline/core/json.hpp"

namespace tovaline::program {

// A new value on every call (docs/programs.md describes it).
json javascript_authoring_capability_manifest();

}  // namespace tovaline::program
