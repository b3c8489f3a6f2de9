#pragma once
// Checks on what a checkpoint store hands back. A store is outside input to the
// engine (a Python store, a database someone edited), so each record is checked
// once, where it enters the engine, and nothing later meets a value it cannot use.

#include "tovaline/checkpoint/checkpoint.hpp"

namespace tovaline::graph {

// Throws std::runtime_error naming the thread and the checkpoint when the
// checkpoint's step leaves no step for a run to continue at.
void check_stored(const checkpoint::Checkpoint& checkpoint);

// Throws std::runtime_error naming the thread, the checkpoint and the task when
// the pending write is not a task result the engine can replay: its writes,
// command updates and sends must have the shapes the engine records.
void check_stored(const checkpoint::PendingWrite& write, const checkpoint::Checkpoint& checkpoint);

}  // namespace tovaline::graph
