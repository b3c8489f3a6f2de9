#pragma once
// Thrown where a run's cancellation token stops work that was about to start or
// has just finished (a tool call, a wait for a tool's turn).

#include <string>

#include "tovaline/core/run_stopped.hpp"

namespace tovaline::core {

// The text every such failure begins with; what follows says where it stopped.
inline constexpr const char* RUN_CANCELLED_PREFIX = "tovaline: run cancelled \u2014 ";

class CancelledException : public RunStoppedError {
public:
    using RunStoppedError::RunStoppedError;
};

}  // namespace tovaline::core
