// CheckpointPhase, Checkpoint and PendingWrite: the records a checkpoint store keeps.
#include <pybind11/stl.h>

#include "checkpoint/bindings.hpp"
#include "graph/record_properties.hpp"
#include "tovaline/checkpoint/checkpoint.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

using graph::Checkpoint;
using graph::CheckpointPhase;
using graph::PendingWrite;

void bind_checkpoints(py::module_& m) {
    py::enum_<CheckpointPhase>(m, "CheckpointPhase")
        .value("Before", CheckpointPhase::Before)
        .value("After", CheckpointPhase::After)
        .value("Completed", CheckpointPhase::Completed)
        .value("NodeInterrupt", CheckpointPhase::NodeInterrupt)
        .value("Updated", CheckpointPhase::Updated);

    // Every getter builds a new Python value (lists, dicts and sets included);
    // only assignment changes a record.
    py::class_<Checkpoint> checkpoint(m, "Checkpoint");
    checkpoint.def(py::init<>());
    def_text_property(checkpoint, "id", &Checkpoint::id);
    def_text_property(checkpoint, "thread_id", &Checkpoint::thread_id);
    def_json_property(checkpoint, "channel_values", &Checkpoint::channel_values);
    def_json_property(checkpoint, "channel_versions", &Checkpoint::channel_versions);
    def_text_property(checkpoint, "parent_id", &Checkpoint::parent_id);
    def_text_property(checkpoint, "current_node", &Checkpoint::current_node);
    checkpoint.def_readwrite("next_nodes", &Checkpoint::next_nodes);
    def_enum_property(checkpoint, "interrupt_phase", &Checkpoint::interrupt_phase);
    checkpoint.def_readwrite("barrier_state", &Checkpoint::barrier_state);
    def_json_property(checkpoint, "metadata", &Checkpoint::metadata);
    checkpoint.def_readwrite("step", &Checkpoint::step);
    checkpoint.def_readwrite("timestamp", &Checkpoint::timestamp);
    checkpoint.def_readwrite("schema_version", &Checkpoint::schema_version);
    checkpoint.def_static("generate_id", &Checkpoint::generate_id);

    py::class_<PendingWrite> write(m, "PendingWrite");
    write.def(py::init<>());
    def_text_property(write, "task_id", &PendingWrite::task_id);
    def_text_property(write, "task_path", &PendingWrite::task_path);
    def_text_property(write, "node_name", &PendingWrite::node_name);
    def_json_property(write, "writes", &PendingWrite::writes);
    def_json_property(write, "command", &PendingWrite::command);
    def_json_property(write, "sends", &PendingWrite::sends);
    write.def_readwrite("step", &PendingWrite::step);
    write.def_readwrite("timestamp", &PendingWrite::timestamp);
}

}  // namespace tovaline::pybind
