/*
 * Makes checkpoint ids and copies of checkpoints, where a copy can leave out the channel values.
 */
#include "tovaline/checkpoint/checkpoint.hpp"

#include "tovaline/core/uuid.hpp"

namespace tovaline::checkpoint {

std::string Checkpoint::generate_id() { return core::new_uuid_v7(); }

Checkpoint copy_of(const Checkpoint& checkpoint, bool with_values) {
    Checkpoint copy;
    if (with_values) {
        // Only with_values copies the channel values, through copy_without_recursion and then
        // with_lists_in_place with lent_lists; otherwise channel_values stay default-constructed
        // while every other field is still copied.
        copy.channel_values = with_lists_in_place(copy_without_recursion(checkpoint.channel_values), checkpoint.lent_lists);
    }
    copy.id = checkpoint.id;
    copy.thread_id = checkpoint.thread_id;
    copy.channel_versions = checkpoint.channel_versions;
    copy.parent_id = checkpoint.parent_id;
    copy.current_node = checkpoint.current_node;
    copy.next_nodes = checkpoint.next_nodes;
    copy.interrupt_phase = checkpoint.interrupt_phase;
    copy.barrier_state = checkpoint.barrier_state;
    copy.metadata = copy_without_recursion(checkpoint.metadata);
    copy.step = checkpoint.step;
    copy.timestamp = checkpoint.timestamp;
    copy.schema_version = checkpoint.schema_version;
    return copy;
}

}  // namespace tovaline::checkpoint
