/*
 * Builds the error a stopped run throws: a RunStoppedError carrying the stop reason, with a
 * message naming why it stopped, its thread and the step.
 */
#include "run_limits.hpp"

#include <string>

#include "tovaline/core/message_text.hpp"

namespace tovaline::graph {

namespace {

const char* stop_text(core::StopReason reason) {
    switch (reason) {
    case core::StopReason::budget: return "run cancelled by its budget token";
    case core::StopReason::deadline: return "run deadline passed";
    // Reasons other than budget and deadline get the generic text.
    default: return "run cancelled";
    }
}

}  // namespace

std::exception_ptr RunLimits::stop_error(std::int32_t step) const {
    const core::StopReason reason = signal_.reason();
    // With no reason the run may go on, so no error is made.
    if (reason == core::StopReason::none) return nullptr;
    return std::make_exception_ptr(core::RunStoppedError(
        std::string(stop_text(reason)) + " (thread " + core::quote(config_.thread_id) + ", step " + std::to_string(step) + ")",
        reason));
}

}  // namespace tovaline::graph
