#pragma once
// Checkpoint store calls made from Python: an engine's state reads and edits,
// and a store object's own methods.
//
// A store may wait a long time (for a PostgreSQL server that is away, for a
// SQLite file another connection has locked), so such a call waits without
// the interpreter lock, as a run does: the caller hands in a call that reads
// only what was copied before (engine rule 3), and the call hears a stop
// through a cancel token of its own, which Ctrl-C, interpreter exit and the
// run of a node making the call cancel (call_peer_interruptibly).
//
// Only the interpreter's main thread hears signals, and only while it looks;
// a store's waits do not all look (a PostgreSQL reconnect waits on its token
// alone). So on the main thread the call runs on a thread of the pool of
// blocking calls while the main thread waits for it, listening; elsewhere it
// runs on the calling thread. Either way the caller waits until the call has
// ended: a stopped store call ends at once, as it hears its token.

#include <pybind11/pybind11.h>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "module/run_python_context.hpp"
#include "module/without_gil.hpp"
#include "tovaline/core/run_cancellation.hpp"
#include "tovaline/core/run_host_context.hpp"
#include "tovaline/core/runtime.hpp"
#include "tovaline/core/wait_probe.hpp"

namespace tovaline::pybind {

namespace store_calls {

// Where a store call run on another thread leaves its outcome for its caller.
template <class Result>
struct Outcome {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::optional<Result> result;
    std::exception_ptr failure;

    void end(std::optional<Result> value, std::exception_ptr error) {
        {
            std::lock_guard lock(mutex);
            result = std::move(value);
            failure = std::move(error);
            done = true;
        }
        ended.notify_all();
    }
};

// The call as the pool runs it, under its caller's stop and run context. Its
// caller waits until it has ended, and keeps the call; a job the pool drops
// unrun (the runtime stopped) ends with that failure, so that its caller never
// waits in vain.
template <class Result, class Call>
class Job {
public:
    Job(std::shared_ptr<Outcome<Result>> outcome, Call& call)
        : outcome_(std::move(outcome)),
          call_(&call),
          stop_(core::RunCancellationScope::current()),
          host_(core::RunHostContextScope::current()) {}
    Job(Job&&) noexcept = default;
    Job& operator=(Job&&) = delete;
    ~Job() {
        if (outcome_) {
            outcome_->end(std::nullopt, std::make_exception_ptr(std::runtime_error(
                                            "a checkpoint store call: the engine stopped before it ran")));
        }
    }

    void operator()() {
        const std::shared_ptr<Outcome<Result>> outcome = std::move(outcome_);
        std::optional<Result> result;
        std::exception_ptr failure;
        {
            const core::RunCancellationScope hears(stop_);
            const core::RunHostContextScope in_context(host_);
            try {
                result.emplace((*call_)());
            } catch (...) {
                failure = std::current_exception();
            }
        }
        outcome->end(std::move(result), std::move(failure));
    }

private:
    std::shared_ptr<Outcome<Result>> outcome_;
    Call* call_;
    std::shared_ptr<core::CancelToken> stop_;
    std::shared_ptr<void> host_;
};

// Runs call() on the pool of blocking calls and waits for it, running the
// calling thread's wait probe meanwhile.
template <class Call>
std::invoke_result_t<Call&> on_blocking_thread(Call& call) {
    using Result = std::invoke_result_t<Call&>;
    auto outcome = std::make_shared<Outcome<Result>>();
    core::Runtime::instance().blocking_calls().post(Job<Result, Call>(outcome, call));
    std::unique_lock lock(outcome->mutex);
    core::wait_probed(outcome->ended, lock, [&outcome] { return outcome->done; });
    if (outcome->failure) std::rethrow_exception(outcome->failure);
    return std::move(*outcome->result);
}

template <class Call>
std::invoke_result_t<Call&> call_store_returning(Call& call) {
    const bool on_main_thread = PyThread_get_thread_ident() == main_thread_ident();
    // Python code a store runs for the call on another thread (a store written
    // in Python) sees the caller's context variables, in a copy of them.
    std::optional<core::RunHostContextScope> in_context;
    if (on_main_thread && !core::RunHostContextScope::current()) in_context.emplace(context_for_synchronous_run());
    return call_peer_interruptibly([&](const std::shared_ptr<core::CancelToken>& token) {
        const core::RunCancellationScope hears(token);
        return on_main_thread ? on_blocking_thread(call) : call();
    });
}

}  // namespace store_calls

// With the interpreter lock: runs call() (which reads only what it owns or the
// caller copied) without it, as described above; returns what call() returns,
// or throws what it throws, or the caller's interrupt.
template <class Call>
std::invoke_result_t<Call&> call_store(Call&& call) {
    if constexpr (std::is_void_v<std::invoke_result_t<Call&>>) {
        auto returning = [&call] {
            call();
            return true;
        };
        store_calls::call_store_returning(returning);
    } else {
        return store_calls::call_store_returning(call);
    }
}

}  // namespace tovaline::pybind
