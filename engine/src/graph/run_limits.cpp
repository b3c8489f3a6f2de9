#include "run_limits.hpp"

#include <stdexcept>

#include "tovaline/core/message_text.hpp"

namespace tovaline::graph {

void RunLimits::check(std::int32_t step) const {
    const char* reason = nullptr;
    if (config_.cancel_token && config_.cancel_token->is_cancelled()) {
        reason = "run cancelled";
    } else if (budget_cancelled()) {
        reason = "run cancelled by its budget token";
    } else if (metadata_.deadline && std::chrono::steady_clock::now() >= *metadata_.deadline) {
        reason = "run deadline passed";
    }
    if (reason == nullptr) return;
    throw std::runtime_error(std::string(reason) + " (thread " + core::quote(config_.thread_id) + ", step " +
                             std::to_string(step) + ")");
}

}  // namespace tovaline::graph
