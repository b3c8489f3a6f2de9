#pragma once
// The lifetime of one engine call that hands Python views or callables (a
// node's input, a condition's state, a provider's chunk callback). What they
// refer to lives only for that call, so each holds the call's scope: once the
// call has returned, using one raises RuntimeError instead of reaching freed
// memory. A callable may be in use on another thread when the call ends; the
// call then waits for that use to finish before it returns.
//
// Scopes are opened, used and closed with the interpreter lock held.

#include <pybind11/pybind11.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace tovaline::pybind {

class CallScope {
public:
    // Whether the call is still running; the refusal text is made only once it has returned.
    bool is_open() const {
        std::lock_guard lock(mutex_);
        return open_;
    }

    // Runs use() while the call cannot end; RuntimeError `refusal` once it has.
    template <class Use>
    decltype(auto) enter(const std::string& refusal, Use&& use) {
        {
            std::lock_guard lock(mutex_);
            if (!open_) throw std::runtime_error(refusal);
            ++in_use_;
        }
        struct Leave {
            CallScope& scope;
            ~Leave() { scope.leave(); }
        } leave{*this};
        return std::forward<Use>(use)();
    }

    // Ends the call: later uses are refused, uses in progress (on other threads,
    // which need the interpreter lock to finish) are waited for without the lock.
    void close() noexcept {
        std::unique_lock lock(mutex_);
        open_ = false;
        if (in_use_ == 0) return;
        PyThreadState* state = PyEval_SaveThread();
        idle_.wait(lock, [this] { return in_use_ == 0; });
        lock.unlock();
        PyEval_RestoreThread(state);
    }

    // Opens a closed scope for a new call; only for a scope no view of an earlier call holds.
    void reopen() noexcept {
        std::lock_guard lock(mutex_);
        open_ = true;
    }

private:
    void leave() noexcept {
        std::lock_guard lock(mutex_);
        if (--in_use_ == 0) idle_.notify_all();
    }

    mutable std::mutex mutex_;
    bool open_ = true;
    std::condition_variable idle_;
    int in_use_ = 0;
};

// Opens a scope for the call it lives in and closes it when the call ends, however it ends.
class OpenCallScope {
public:
    OpenCallScope() : scope_(std::make_shared<CallScope>()) {}
    ~OpenCallScope() { scope_->close(); }
    OpenCallScope(const OpenCallScope&) = delete;
    OpenCallScope& operator=(const OpenCallScope&) = delete;
    const std::shared_ptr<CallScope>& scope() const noexcept { return scope_; }

private:
    std::shared_ptr<CallScope> scope_;
};

}  // namespace tovaline::pybind
