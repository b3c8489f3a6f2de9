#include "module/engine_calls.hpp"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <pthread.h>

#include "tovaline/core/run_cancellation.hpp"
#include "tovaline/core/stack_room.hpp"

namespace tovaline::pybind {

namespace {

constexpr std::size_t kFirstPrune = 64;

// The tokens to cancel at exit that callers gave, each held once however many
// runs share it (a server's one shutdown token serves every run it makes).
// Keyed by address: a token made where a dead one was takes over its entry.
using ExitTokens = std::unordered_map<const core::CancelToken*, std::weak_ptr<core::CancelToken>>;
// The tokens cancel_at_exit made itself: each is one run's, listed once
// without the map's lookup and node.
using MadeTokens = std::vector<std::weak_ptr<core::CancelToken>>;

// A call counts itself in and out without the lock (two of them a run, on every
// run's path): the count and the exit flag are atomics, each side writing its
// own and then reading the other's, so that the exit and a call leaving never
// both miss each other. The lock guards the token lists and the exit's wait.
struct EngineCalls {
    std::mutex mutex;
    std::condition_variable left;
    std::atomic<int> in_flight{0};
    std::atomic<bool> exiting{false};  // written under `mutex`: cancel_at_exit reads it there
    ExitTokens tokens;
    MadeTokens made;
    // Size of `tokens` and `made` together at which the entries of dead tokens
    // are dropped: twice what was left the last time, so that a registration
    // costs O(1) on average even while thousands of runs are in flight.
    std::size_t prune_at = kFirstPrune;

    std::size_t held() const noexcept { return tokens.size() + made.size(); }
};

// Engine calls the calling thread is inside (a Python node may make one in a run).
thread_local int calls_on_this_thread = 0;

// The token LentCallToken lends on this thread, between the calls that have
// it: made and registered for the exit once, not for every run. Empty while a
// call has it, so a call nested in it makes its own.
thread_local std::shared_ptr<core::CancelToken> kept_call_token;

// Forks this process is the child of: the tokens registered before one are
// not cancelled at this process's exit.
unsigned forks_seen = 0;

// Never destroyed: daemon threads may still leave a call during static destruction.
EngineCalls* const made_calls = new EngineCalls;

// In the child of a fork(), while it has one thread: the calls of the other
// threads stayed in the parent (the exit would wait for them in vain), and a
// lock one of them held at the fork would never be released here. So did
// their runs: the exit must not cancel their tokens, whose state a thread of
// the parent may have been changing at the fork; the list is left as it was.
void forget_calls_of_other_threads() noexcept {
    EngineCalls& s = *made_calls;
    new (&s.mutex) std::mutex;
    new (&s.left) std::condition_variable;
    s.in_flight.store(calls_on_this_thread);
    new (&s.tokens) ExitTokens;
    new (&s.made) MadeTokens;
    s.prune_at = kFirstPrune;
    // Registered in the list just dropped: the exit here would not cancel it.
    new (&kept_call_token) std::shared_ptr<core::CancelToken>;
    ++forks_seen;
}

EngineCalls& calls() {
    [[maybe_unused]] static const int registered = pthread_atfork(nullptr, nullptr, forget_calls_of_other_threads);
    return *made_calls;
}

// Cancels every token given to cancel_at_exit so far.
void cancel_runs_for_exit() {
    EngineCalls& s = calls();
    ExitTokens tokens;
    MadeTokens made;
    {
        std::lock_guard lock(s.mutex);
        tokens.swap(s.tokens);
        made.swap(s.made);
    }
    for (const auto& [address, held] : tokens) {
        if (auto token = held.lock()) token->cancel();
    }
    for (const auto& held : made) {
        if (auto token = held.lock()) token->cancel();
    }
}

}  // namespace

void cancel_at_exit(std::shared_ptr<core::CancelToken>& token) {
    const bool making = !token;
    if (making) token = std::make_shared<core::CancelToken>();
    EngineCalls& s = calls();
    bool exiting = false;
    {
        std::lock_guard lock(s.mutex);
        if (s.held() >= s.prune_at) {
            std::erase_if(s.tokens, [](const auto& entry) { return entry.second.expired(); });
            std::erase_if(s.made, [](const auto& held) { return held.expired(); });
            s.prune_at = std::max(kFirstPrune, 2 * s.held());
        }
        if (making) {
            s.made.push_back(token);
        } else {
            s.tokens.insert_or_assign(token.get(), token);
        }
        exiting = s.exiting.load();
    }
    if (exiting) token->cancel();
}

LentCallToken::LentCallToken() : token_(std::move(kept_call_token)), forks_when_lent_(forks_seen) {
    if (!token_ || token_->is_cancelled()) {
        token_.reset();
        cancel_at_exit(token_);
    }
}

LentCallToken::~LentCallToken() {
    if (kept_call_token || forks_seen != forks_when_lent_ || token_->is_cancelled() || token_->has_live_links()) {
        return;
    }
    kept_call_token = std::move(token_);
}

std::shared_ptr<core::CancelToken> call_cancel_token(std::shared_ptr<core::CancelToken> own) {
    const std::shared_ptr<core::CancelToken>& run = core::RunCancellationScope::current();
    std::shared_ptr<core::CancelToken> token = own ? own : run;
    if (own && run && own != run) {
        token = std::make_shared<core::CancelToken>();
        own->link(token);
        run->link(token);
    }
    cancel_at_exit(token);
    return token;
}

std::size_t tokens_held_for_exit() {
    EngineCalls& s = calls();
    std::lock_guard lock(s.mutex);
    return s.held();
}

namespace {

// Counts one call out; the last one out wakes an exit that waits.
void count_out(EngineCalls& s) noexcept {
    if (s.in_flight.fetch_sub(1) == 1 && s.exiting.load()) {
        std::lock_guard lock(s.mutex);
        s.left.notify_all();
    }
}

}  // namespace

void enter_engine_call() {
    // The outermost call is not measured: its stack is the one its caller chose to run on.
    if (calls_on_this_thread >= kMaxNestedEngineCalls ||
        (calls_on_this_thread > 0 && core::stack_room() < core::kStackForNestedRun)) {
        throw core::NestedTooDeep("engine calls nested more than " + std::to_string(kMaxNestedEngineCalls) +
                                  " deep on one thread (a node that runs an engine again and again?)");
    }
    EngineCalls& s = calls();
    s.in_flight.fetch_add(1);
    if (s.exiting.load()) {
        count_out(s);
        throw std::runtime_error("the engine has stopped: the interpreter is exiting");
    }
    ++calls_on_this_thread;
}

bool leave_engine_call() noexcept {
    const bool outermost = --calls_on_this_thread == 0;
    EngineCalls& s = calls();
    count_out(s);
    return outermost && s.exiting.load();
}

void end_engine_calls(std::chrono::steady_clock::time_point deadline) {
    EngineCalls& s = calls();
    {
        std::lock_guard lock(s.mutex);
        s.exiting.store(true);
    }
    cancel_runs_for_exit();
    std::unique_lock lock(s.mutex);
    s.left.wait_until(lock, deadline, [&s] { return s.in_flight.load() == 0; });
}

}  // namespace tovaline::pybind
