#include "tovaline/core/run_here.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <memory>

#include "tovaline/core/fiber.hpp"
#include "tovaline/core/fiber_executor.hpp"
#include "tovaline/core/wait_probe.hpp"

namespace tovaline::core::detail {

void drive_here(const std::function<void(asio::any_io_executor)>& spawn, const bool& done) {
    if (Fiber* fiber = Fiber::current()) {
        auto queue = std::make_shared<FiberQueue>(*fiber);
        spawn(FiberExecutor::watched_by_runtime(queue));
        queue->poll();
        while (!done) queue->wait_and_poll();
        queue->close();
        return;
    }
    asio::io_context here{1};
    // Kept until the coroutine has ended, whatever it waits for: run_one() then
    // blocks for the next completion instead of returning early.
    auto busy = asio::make_work_guard(here);
    spawn(here.get_executor());
    while (!done) run_one_probed(here);
    busy.reset();
    // What the coroutine left behind (a cancelled timer's handler) runs before the context goes.
    here.restart();
    here.run();
}

}  // namespace tovaline::core::detail
