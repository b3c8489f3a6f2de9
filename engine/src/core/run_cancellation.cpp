#include "tovaline/core/run_cancellation.hpp"

#include "tovaline/core/fiber_local.hpp"

#include <utility>

namespace tovaline::core {
namespace {

// Per fiber: runs on fibers share threads, and each has its own token.
struct TokenOfRunTag;
const FiberLocal<std::shared_ptr<CancelToken>, TokenOfRunTag> token_of_run;

std::shared_ptr<CancelToken>& current_token() noexcept { return token_of_run.get(); }

}  // namespace

RunCancellationScope::RunCancellationScope(std::shared_ptr<CancelToken> token)
    : previous_(std::exchange(current_token(), std::move(token))) {}

RunCancellationScope::~RunCancellationScope() { current_token() = std::move(previous_); }

const std::shared_ptr<CancelToken>& RunCancellationScope::current() noexcept { return current_token(); }

}  // namespace tovaline::core
