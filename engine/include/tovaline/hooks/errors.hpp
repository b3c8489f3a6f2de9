#pragma once

#include <stdexcept>

#include "tovaline/graph/errors.hpp"

namespace tovaline::hooks {

// A mandatory lifecycle hook refused to let the run cross a boundary. Never
// retried: running the node again would cross the same boundary.
class HookBoundaryBlocked : public std::runtime_error, public graph::NotRetryable {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace tovaline::hooks
