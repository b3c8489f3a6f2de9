#include "tovaline/core/run_cancellation.hpp"

#include "tovaline/core/fiber_local.hpp"

#include <utility>

namespace tovaline::core {
namespace {

// Per fiber: runs on fibers share threads, and each has its own token.
const FiberLocal<std::shared_ptr<CancelToken>> token_of_run;

std::shared_ptr<CancelToken>& current_token() noexcept { return token_of_run.get(); }

}  // namespace

RunCancellationScope::RunCancellationScope(std::shared_ptr<CancelToken> token)
    : current_(current_token()), previous_(std::exchange(current_, std::move(token))) {}

RunCancellationScope::~RunCancellationScope() { current_ = std::move(previous_); }

const std::shared_ptr<CancelToken>& RunCancellationScope::current() noexcept { return current_token(); }

}  // namespace tovaline::core
