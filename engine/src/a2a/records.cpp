/*
 * Converts task states to and from their wire names, and builds text parts.
 */
#include "tovaline/a2a/records.hpp"

#include <array>
#include <utility>

namespace tovaline::a2a {

namespace {

// Indexed by the numeric value of TaskState, so the order here must follow the enum's; the last
// entry also serves as the fallback.
constexpr std::array<std::string_view, 9> kStateNames = {
    "submitted", "working", "input-required", "completed", "canceled",
    "failed",    "rejected", "auth-required", "unknown",
};

}  // namespace

std::string_view task_state_to_string(TaskState state) noexcept {
    const auto index = static_cast<std::size_t>(state);
    // A value past the table, for example index 12, reads as "unknown" instead of indexing out of
    // bounds.
    return index < kStateNames.size() ? kStateNames[index] : kStateNames.back();
}

TaskState task_state_from_string(std::string_view name) noexcept {
    for (std::size_t i = 0; i < kStateNames.size(); ++i)
        if (kStateNames[i] == name) return static_cast<TaskState>(i);
    return TaskState::Unknown;
}

Part Part::text_part(std::string text) {
    Part part;
    part.kind = "text";
    part.text = std::move(text);
    return part;
}

}  // namespace tovaline::a2a
