// CheckpointPhase, Checkpoint and PendingWrite: the records a checkpoint store keeps.
#include <pybind11/stl.h>

#include "checkpoint/bindings.hpp"
#include "module/enum_binding.hpp"
#include "module/record_properties.hpp"
#include "tovaline/checkpoint/checkpoint.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

using checkpoint::Checkpoint;
using checkpoint::CheckpointPhase;
using checkpoint::PendingWrite;

// The CheckpointPhase enum is registered first, ahead of the two record classes, one of which
// exposes an interrupt_phase of that type.
void bind_checkpoints(py::module_& m) {
    bind_enum<checkpoint::CheckpointPhase>(m);

    // Every getter builds a new Python value (lists, dicts and sets included);
    // only assignment changes a record.
    py::class_<checkpoint::Checkpoint> checkpoint(m, "Checkpoint");
    // Only a no-argument constructor is bound, so Python builds a Checkpoint empty and fills it by
    // assigning each property in turn.
    checkpoint.def(py::init<>());
    def_text_property(checkpoint, "id", &checkpoint::Checkpoint::id);
    def_text_property(checkpoint, "thread_id", &checkpoint::Checkpoint::thread_id);
    // The JSON-backed members (channel_values, channel_versions, metadata) are read as fresh
    // Python values, so `cp.metadata["k"] = 1` leaves the record unchanged; build the dict and
    // assign `cp.metadata = d` instead.
    def_json_property(checkpoint, "channel_values", &checkpoint::Checkpoint::channel_values);
    def_json_property(checkpoint, "channel_versions", &checkpoint::Checkpoint::channel_versions);
    def_text_property(checkpoint, "parent_id", &checkpoint::Checkpoint::parent_id);
    def_text_property(checkpoint, "current_node", &checkpoint::Checkpoint::current_node);
    // next_nodes goes through pybind11's stl.h list conversion, so `cp.next_nodes.append("n")`
    // edits only a temporary list; write `cp.next_nodes = cp.next_nodes + ["n"]`.
    checkpoint.def_readwrite("next_nodes", &checkpoint::Checkpoint::next_nodes);
    def_enum_property(checkpoint, "interrupt_phase", &checkpoint::Checkpoint::interrupt_phase);
    checkpoint.def_readwrite("barrier_state", &checkpoint::Checkpoint::barrier_state);
    def_json_property(checkpoint, "metadata", &checkpoint::Checkpoint::metadata);
    checkpoint.def_readwrite("step", &checkpoint::Checkpoint::step);
    checkpoint.def_readwrite("timestamp", &checkpoint::Checkpoint::timestamp);
    checkpoint.def_readwrite("schema_version", &checkpoint::Checkpoint::schema_version);
    // A static method, called on the class as Checkpoint.generate_id() without building a record.
    checkpoint.def_static("generate_id", &checkpoint::Checkpoint::generate_id);

    // PendingWrite follows the same pattern: it has an empty constructor, text, JSON and plain
    // members, and is filled by assignment.
    py::class_<checkpoint::PendingWrite> write(m, "PendingWrite");
    write.def(py::init<>());
    def_text_property(write, "task_id", &checkpoint::PendingWrite::task_id);
    def_text_property(write, "task_path", &checkpoint::PendingWrite::task_path);
    def_text_property(write, "node_name", &checkpoint::PendingWrite::node_name);
    // writes, command and sends are JSON-backed too, so nested edits through the getter never
    // reach the record.
    def_json_property(write, "writes", &checkpoint::PendingWrite::writes);
    def_json_property(write, "command", &checkpoint::PendingWrite::command);
    def_json_property(write, "sends", &checkpoint::PendingWrite::sends);
    write.def_readwrite("step", &checkpoint::PendingWrite::step);
    write.def_readwrite("timestamp", &checkpoint::PendingWrite::timestamp);
}

}  // namespace tovaline::pybind
