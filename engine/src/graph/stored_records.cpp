/*
 * Checks a checkpoint and its pending writes as they come back from a store. The checkpoint's step
 * must leave a next step in 32 bits. A pending write passes through three fault finders in a fixed
 * order (writes, then command, then sends), and only the first reason found is thrown, naming the
 * task, the node, the checkpoint and the thread. Each finder returns an empty string when its part
 * is fine.
 */
#include "stored_records.hpp"

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "tovaline/core/message_text.hpp"
#include "tovaline/graph/channel_write.hpp"

namespace tovaline::graph {

namespace {

// A run continues at the step after its checkpoint's, and steps count in 32 bits;
// -1 is the step of a run's input checkpoint, before any step ran.
constexpr std::int64_t FIRST_STEP = -1;
// One below the int32 maximum, so the step after it still fits. Step 2147483646 continues at
// 2147483647, and a checkpoint at 2147483647 is rejected.
constexpr std::int64_t LAST_STEP = std::numeric_limits<std::int32_t>::max() - 1;

std::string where(const checkpoint::Checkpoint& checkpoint) {
    return "checkpoint " + core::quote(checkpoint.id) + " of thread " + core::quote(checkpoint.thread_id);
}

// The reason a list of stored channel writes is unusable, or "" when it is fine.
std::string writes_fault(const json& writes, const char* member_name) {
    // member_name exists only for the message, so that "writes" and a command's "updates" report
    // under their own names.
    if (!writes.is_array()) return std::string("its \"") + member_name + "\" is not a list (found " + writes.type_name() + ")";
    for (std::size_t i = 0; i < writes.size(); ++i) {
        const json& write = writes[i];
        const std::string at = std::string("its \"") + member_name + "\"[" + std::to_string(i) + "]";
        if (!write.is_object()) return at + " is not an object (found " + write.type_name() + ")";
        if (!member(write, "channel").is_string()) return at + " has no channel name";
        const json& mode = member(write, "mode");
        // A missing or null mode passes. Otherwise only the integer values of REDUCE or OVERWRITE
        // pass, so a float such as 1.0 is rejected because it is not a JSON integer.
        if (!mode.is_null() && !(mode.is_number_integer() && (mode == static_cast<int>(ChannelWrite::Mode::REDUCE) ||
                                                             mode == static_cast<int>(ChannelWrite::Mode::OVERWRITE)))) {
            return at + " has an unknown mode " + mode.dump();
        }
    }
    return {};
}

std::string command_fault(const json& command) {
    // A null command means the task issued none.
    if (command.is_null()) return {};
    if (!command.is_object()) return std::string("its command is not an object (found ") + command.type_name() + ")";
    const json& target = member(command, "goto_node");
    if (!target.is_null() && !target.is_string()) return "its command's \"goto_node\" is not a node name";
    const json& updates = member(command, "updates");
    // A command without "updates" passes. Its updates are held to the same rules as the task's own
    // writes.
    return updates.is_null() ? std::string() : writes_fault(updates, "updates");
}

std::string sends_fault(const json& sends) {
    if (sends.is_null()) return {};
    if (!sends.is_array()) return std::string("its \"sends\" is not a list (found ") + sends.type_name() + ")";
    for (std::size_t i = 0; i < sends.size(); ++i) {
        // Only "target_node" is checked for each send; any other members of an entry are not
        // looked at here.
        if (!member(sends[i], "target_node").is_string()) {
            return "its \"sends\"[" + std::to_string(i) + "] names no target node";
        }
    }
    return {};
}

}  // namespace

void check_stored(const checkpoint::Checkpoint& checkpoint) {
    if (checkpoint.step < FIRST_STEP || checkpoint.step > LAST_STEP) {
        throw std::runtime_error(where(checkpoint) + " has step " + std::to_string(checkpoint.step) +
                                 ", outside the steps a run can continue from (" + std::to_string(FIRST_STEP) + " to " +
                                 std::to_string(LAST_STEP) + ")");
    }
}

void check_stored(const checkpoint::PendingWrite& write, const checkpoint::Checkpoint& checkpoint) {
    std::string fault = writes_fault(write.writes, "writes");
    // Each finder runs only while no fault has been found yet.
    if (fault.empty()) fault = command_fault(write.command);
    if (fault.empty()) fault = sends_fault(write.sends);
    if (!fault.empty()) {
        throw std::runtime_error("the pending write of task " + core::quote(write.task_path) + " (node " +
                                 core::quote(write.node_name) + ") of " +
                                 where(checkpoint) + " is unusable: " + fault);
    }
}

}  // namespace tovaline::graph
