#pragma once
// What the engine's host keeps for the run the calling fiber or thread works
// for: an opaque value the engine never looks into (the Python binding keeps
// the context a run's Python code runs in). The host sets it where a run
// starts; the engine carries it, like the run's token, to every thread that
// works for the run: helpers taking tasks of a step, calls on blocking pools.
// Nested runs on the same fiber or thread inherit it.

#include <memory>
#include <utility>

namespace tovaline::core {

class RunHostContextScope {
public:
    // Makes `value` (possibly null) the current one until destruction, which
    // restores the one before.
    explicit RunHostContextScope(std::shared_ptr<void> value);
    ~RunHostContextScope();
    RunHostContextScope(const RunHostContextScope&) = delete;
    RunHostContextScope& operator=(const RunHostContextScope&) = delete;

    // The current run's value; null outside a run the host gave one.
    static const std::shared_ptr<void>& current() noexcept;

private:
    std::shared_ptr<void>& current_;  // of this fiber or thread, which a scope never leaves
    std::shared_ptr<void> previous_;
};

// `work` made to run with the calling thread's current value, on whatever
// thread runs it: for work handed to a pool on a run's behalf.
template <class Work>
auto with_run_host_context(Work work) {
    return [value = RunHostContextScope::current(), work = std::move(work)]() mutable {
        const RunHostContextScope scope(value);
        return work();
    };
}

}  // namespace tovaline::core
