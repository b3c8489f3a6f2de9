#pragma once

#include <stdexcept>

namespace tovaline::context {

// Assembling a provider call would exceed the context budget.
class ContextBudgetBlocked : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace tovaline::context
