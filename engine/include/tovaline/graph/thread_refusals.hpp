#pragma once
// Refusals of a run or resume because of where its thread stands, not because
// anything failed: a service answers each in its own way (a pause to answer
// first, an approval already given), so each is a type of its own. Both are
// runtime errors, so callers that catch those keep working.

#include <stdexcept>
#include <string>

namespace tovaline::graph {

// A new turn (a run with input) on a thread paused for a human: the pause is
// answered by a resume, or settled, first. Nothing was saved.
class ThreadPaused : public std::runtime_error {
public:
    ThreadPaused(std::string thread_id, std::string node, std::string checkpoint_id);

    const std::string& thread_id() const noexcept { return thread_id_; }
    const std::string& node() const noexcept { return node_; }
    const std::string& checkpoint_id() const noexcept { return checkpoint_id_; }

private:
    std::string thread_id_;
    std::string node_;
    std::string checkpoint_id_;
};

// A resume of a thread whose latest checkpoint has no work left: no pause to
// answer and no turn to finish (a second answer to one pause, say).
class NotInterrupted : public std::runtime_error {
public:
    // `operation`: the call refused ("resume").
    NotInterrupted(const std::string& operation, std::string thread_id);

    const std::string& thread_id() const noexcept { return thread_id_; }

private:
    std::string thread_id_;
};

}  // namespace tovaline::graph
