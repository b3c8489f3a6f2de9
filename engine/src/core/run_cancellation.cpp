#include "tovaline/core/run_cancellation.hpp"

#include <utility>

namespace tovaline::core {
namespace {

std::shared_ptr<CancelToken>& current_token() noexcept {
    thread_local std::shared_ptr<CancelToken> token;
    return token;
}

}  // namespace

RunCancellationScope::RunCancellationScope(std::shared_ptr<CancelToken> token)
    : previous_(std::exchange(current_token(), std::move(token))) {}

RunCancellationScope::~RunCancellationScope() { current_token() = std::move(previous_); }

const std::shared_ptr<CancelToken>& RunCancellationScope::current() noexcept { return current_token(); }

}  // namespace tovaline::core
