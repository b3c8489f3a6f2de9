#pragma once
// A host's mandatory lifecycle hooks, ready to fire: a runner and the timeout
// of its attempts. Shared by every engine and run it is installed on, and used
// from any thread; it never changes after it is made.

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>

#include "tovaline/hooks/hook_runner.hpp"

namespace tovaline::hooks {

class HookRuntime {
public:
    // std::invalid_argument for a null runner or a timeout below 1 ms.
    HookRuntime(std::shared_ptr<const MandatoryHookRunner> runner, std::chrono::milliseconds timeout);

    bool has_hooks(HookPhase phase) const noexcept { return runner_->has_hooks(phase); }

    // Runs the hooks of `event` in the calling coroutine; HookBoundaryBlocked
    // when one blocks.
    asio::awaitable<void> fire(HookPhase phase, RuntimeEvent event, model::ToolExecutionContext context) const;
    // The same, completed on the calling thread before it returns.
    void fire_here(HookPhase phase, RuntimeEvent event, model::ToolExecutionContext context) const;

    std::chrono::milliseconds timeout() const noexcept { return timeout_; }
    const MandatoryHookRunner& runner() const noexcept { return *runner_; }

private:
    std::shared_ptr<const MandatoryHookRunner> runner_;
    std::chrono::milliseconds timeout_;
};

}  // namespace tovaline::hooks
