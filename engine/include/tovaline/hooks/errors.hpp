#pragma once

#include <stdexcept>

namespace tovaline::hooks {

// A mandatory lifecycle hook refused to let the run cross a boundary.
class HookBoundaryBlocked : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace tovaline::hooks
