#pragma once
// How a node's failure crosses between Python and the graph engine.

#include <pybind11/pybind11.h>

#include <exception>

#include "tovaline/graph/errors.hpp"

namespace tovaline::pybind {

// graph::NodeExecutionError -> the node's own exception, carrying node_name/attempts.
void translate_node_execution_error(std::exception_ptr error);

}  // namespace tovaline::pybind
