#include "tovaline/core/run_host_context.hpp"

#include "tovaline/core/fiber_local.hpp"

#include <utility>

namespace tovaline::core {
namespace {

// Per fiber: runs on fibers share threads, and each has its own value.
const FiberLocal<std::shared_ptr<void>> value_of_run;

}  // namespace

RunHostContextScope::RunHostContextScope(std::shared_ptr<void> value)
    : current_(value_of_run.get()), previous_(std::exchange(current_, std::move(value))) {}

// The value is swapped out before the one it replaces is dropped: a host's
// deleter may look at the current value.
RunHostContextScope::~RunHostContextScope() {
    const std::shared_ptr<void> ended = std::exchange(current_, std::move(previous_));
}

const std::shared_ptr<void>& RunHostContextScope::current() noexcept { return value_of_run.get(); }

}  // namespace tovaline::core
