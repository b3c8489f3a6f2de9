#pragma once
// A thread's saved state at one point of a run, and a task's output recorded
// before the step that produced it completed.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tovaline/checkpoint/shared_list.hpp"
#include "tovaline/core/json.hpp"
#include "tovaline/core/enum_table.hpp"

namespace tovaline::checkpoint {

// Why a checkpoint was written.
enum class CheckpointPhase : std::int32_t {
    Before = 0,         // before a super-step ran
    After = 1,          // after a super-step, more work pending
    Completed = 2,      // the run finished
    NodeInterrupt = 3,  // a node paused the run for a human
    Updated = 4,        // state edited from outside (update_state)
};

// Plain value; copied and moved member by member. No comparison operators.
struct Checkpoint {
    std::string id;
    std::string thread_id;
    json channel_values;
    // Lists lent in place of copies, shared with the store and the run (their
    // members of channel_values hold null): only a run's own load and saves
    // carry them; every other read of a store returns each value whole.
    LentLists lent_lists;
    json channel_versions;
    std::string parent_id;
    std::string current_node;
    std::vector<std::string> next_nodes;
    CheckpointPhase interrupt_phase = CheckpointPhase::Completed;
    // Barrier node -> the predecessors that have already arrived (sorted, unique).
    std::map<std::string, std::set<std::string>> barrier_state;
    json metadata;
    std::int64_t step = 0;
    std::int64_t timestamp = 0;  // milliseconds since the Unix epoch
    std::uint32_t schema_version = 4;

    // A new id, unique and ordered by creation time (see docs/records.md).
    static std::string generate_id();
};

// A copy of `checkpoint` made without recursion (see copy_without_recursion):
// with every value whole, its lent lists copied into channel_values, or with
// no values at all (`with_values` false).
Checkpoint copy_of(const Checkpoint& checkpoint, bool with_values = true);

// No comparison operators.
struct PendingWrite {
    std::string task_id;
    std::string task_path;
    std::string node_name;
    json writes;
    json command;
    json sends;
    std::int64_t step = 0;
    std::int64_t timestamp = 0;  // milliseconds since the Unix epoch
};

}  // namespace tovaline::checkpoint

// The members' names, for canonical texts and the binding (core/enum_table.hpp).
namespace tovaline::core {

template <>
struct EnumTable<checkpoint::CheckpointPhase> {
    using enum checkpoint::CheckpointPhase;
    static constexpr std::string_view kEnum = "CheckpointPhase";
    static constexpr std::array<EnumMember<checkpoint::CheckpointPhase>, 5> kMembers{{
        {"Before", Before},
        {"After", After},
        {"Completed", Completed},
        {"NodeInterrupt", NodeInterrupt},
        {"Updated", Updated},
    }};
};

}  // namespace tovaline::core
