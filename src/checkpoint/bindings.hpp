#pragma once
// Registration groups of the checkpoint area; init_checkpoint calls them in this order.

#include <pybind11/pybind11.h>

namespace tovaline::pybind {

void bind_checkpoints(pybind11::module_& m);        // CheckpointPhase, Checkpoint, PendingWrite
void bind_checkpoint_stores(pybind11::module_& m);  // CheckpointStore (subclassable), InMemoryCheckpointStore

}  // namespace tovaline::pybind
