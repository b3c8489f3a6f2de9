#pragma once
// Registration groups of the checkpoint area; init_graph calls them in its fixed order.

#include <pybind11/pybind11.h>

namespace tovaline::pybind {

void bind_checkpoints(pybind11::module_& m);        // CheckpointPhase, Checkpoint, PendingWrite
void bind_checkpoint_stores(pybind11::module_& m);  // CheckpointStore (subclassable), InMemory/SQLite/PostgreSQL stores

}  // namespace tovaline::pybind
