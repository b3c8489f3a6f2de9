#pragma once
// How a node's failure crosses between Python and the graph engine.

#include <pybind11/pybind11.h>

#include <exception>

#include "tovaline/graph/errors.hpp"

namespace tovaline::pybind {

// A Python exception outside Exception (KeyboardInterrupt, SystemExit, ...) raised
// by Python code the engine called: the engine never retries it, and it reaches
// the caller as itself.
class PythonNotRetryable final : public pybind11::error_already_set, public graph::NotRetryable {
public:
    explicit PythonNotRetryable(const pybind11::error_already_set& raised) : pybind11::error_already_set(raised) {}
};

// graph::NodeExecutionError -> the node's own exception, carrying node_name/attempts.
void translate_node_execution_error(std::exception_ptr error);

}  // namespace tovaline::pybind
