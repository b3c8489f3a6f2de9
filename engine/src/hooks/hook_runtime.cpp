#include "tovaline/hooks/hook_runtime.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <stdexcept>

namespace tovaline::hooks {

HookRuntime::HookRuntime(std::shared_ptr<const MandatoryHookRunner> runner, std::chrono::milliseconds timeout)
    : runner_(std::move(runner)), timeout_(timeout) {
    if (!runner_) throw std::invalid_argument("hook runtime: the runner is missing");
    if (timeout_.count() < 1) throw std::invalid_argument("hook runtime: the timeout must be at least 1 ms");
}

asio::awaitable<void> HookRuntime::fire(HookPhase phase, RuntimeEvent event, model::ToolExecutionContext context) const {
    auto selected = runner_->select(phase, event);
    if (selected.empty()) co_return;
    co_await runner_->run(std::move(selected), event, std::move(context), timeout_);
}

void HookRuntime::fire_here(HookPhase phase, RuntimeEvent event, model::ToolExecutionContext context) const {
    auto selected = runner_->select(phase, event);
    if (selected.empty()) return;
    // Attempts run on the thread that fires them: a context of our own, run here.
    asio::io_context here;
    std::exception_ptr failure;
    asio::co_spawn(here, runner_->run(std::move(selected), event, std::move(context), timeout_),
                   [&failure](std::exception_ptr e) { failure = e; });
    here.run();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace tovaline::hooks
