/*
 * Binds a runner to one timeout per attempt and fires a phase's hooks, either awaited in a
 * coroutine or synchronously through core::run_here. Both paths skip the runner when no
 * definition's predicate matches the event.
 */
#include "tovaline/hooks/hook_runtime.hpp"

#include "tovaline/core/run_here.hpp"

#include <stdexcept>

namespace tovaline::hooks {

HookRuntime::HookRuntime(std::shared_ptr<const MandatoryHookRunner> runner, std::chrono::milliseconds timeout)
    : runner_(std::move(runner)), timeout_(timeout) {
    if (!runner_) throw std::invalid_argument("hook runtime: the runner is missing");
    // A zero or negative timeout is rejected.
    if (timeout_.count() < 1) throw std::invalid_argument("hook runtime: the timeout must be at least 1 ms");
}

asio::awaitable<void> HookRuntime::fire(HookPhase phase, RuntimeEvent event, model::ToolExecutionContext context) const {
    // Selection runs before any suspension, so the event's matches are fixed before the first
    // attempt starts.
    auto selected = runner_->select(phase, event);
    if (selected.empty()) co_return;
    co_await runner_->run(std::move(selected), event, std::move(context), timeout_);
}

void HookRuntime::fire_here(HookPhase phase, RuntimeEvent event, model::ToolExecutionContext context) const {
    auto selected = runner_->select(phase, event);
    if (selected.empty()) return;
    // Attempts run on behalf of the caller, which waits for them (core/run_here.hpp).
    core::run_here(runner_->run(std::move(selected), event, std::move(context), timeout_));
}

}  // namespace tovaline::hooks
