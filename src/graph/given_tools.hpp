#pragma once
// The tools a NodeContext object was given from Python, handed to the engine.

#include <pybind11/pybind11.h>

#include <memory>
#include <vector>

#include "tovaline/graph/node_context.hpp"
#include "tovaline/model/tool.hpp"

namespace tovaline::pybind {

// Where a NodeContext object keeps the tools given to its constructor (tools=),
// apart from `_pytools`, which callers assign: both reach the nodes.
inline constexpr const char* kGivenToolsAttribute = "_given_tools";
// The attribute callers assign their Python tools to.
inline constexpr const char* kPythonToolsAttribute = "_pytools";

// The tools GraphEngine.compile hands to the engine for `ctx` (a NodeContext
// object): when it has tools given to its constructor or `_pytools`, one
// adapter per item, those given first, each in order, and `context`'s tool list
// is replaced by pointers to them; without either, nothing changes. A name in
// both is refused (ValueError naming it). Needs the interpreter lock.
std::vector<std::unique_ptr<model::Tool>> adopt_python_tools(const pybind11::handle& ctx, graph::NodeContext& context);

}  // namespace tovaline::pybind
