/*
 * Builds the messages of two refusals a thread can meet: a new turn asked for on a thread paused
 * at a node, and an operation that needs an interrupted thread whose latest checkpoint has no work
 * left. Each keeps the thread id, and a pause also keeps its node and checkpoint id, beside its
 * message text.
 */
#include "tovaline/graph/thread_refusals.hpp"

#include "tovaline/core/message_text.hpp"

namespace tovaline::graph {

// The message quotes the parameters before they are moved into the members: the base is built
// first, so the order is sound.
ThreadPaused::ThreadPaused(std::string thread_id, std::string node, std::string checkpoint_id)
    : std::runtime_error("run: thread " + core::quote(thread_id) + " is paused at node " + core::quote(node) +
                         " (checkpoint " + core::quote(checkpoint_id) +
                         "): a new turn cannot start on top of a pause; answer the pause with "
                         "resume(thread_id, value), or go back to an earlier checkpoint with fork or resume_from "
                         "(docs/engine.md, "
                         "\"A turn that did not finish\")"),
      thread_id_(std::move(thread_id)),
      node_(std::move(node)),
      checkpoint_id_(std::move(checkpoint_id)) {}

NotInterrupted::NotInterrupted(const std::string& operation, std::string thread_id)
    : std::runtime_error(operation + ": thread " + core::quote(thread_id) +
                         " is not interrupted: its latest checkpoint has no work left"),
      thread_id_(std::move(thread_id)) {}

}  // namespace tovaline::graph
