#include "tovaline/checkpoint/thread_claim.hpp"

#include <unistd.h>

#include "tovaline/core/message_text.hpp"

namespace tovaline::checkpoint {

ThreadBusy::ThreadBusy(const std::string& thread_id)
    : std::runtime_error("thread " + core::quote(thread_id) +
                         " has a turn running (in this process or another); wait for it to end, then start the next "
                         "turn"),
      thread_id_(thread_id) {}

std::runtime_error claim_lost(const std::string& thread_id) {
    return std::runtime_error("thread " + core::quote(thread_id) +
                              " is no longer held by this run: its claim lapsed (not renewed for " +
                              std::to_string(kClaimLease.count()) +
                              " s) and another run may hold the thread now; the checkpoint was not saved");
}

void ThreadClaim::release() noexcept {
    if (!end_) return;
    const std::function<void()> end = std::move(end_);
    end_ = nullptr;
    try {
        end();
    } catch (...) {
        // See the declaration: the claim lapses by itself.
    }
}

std::shared_ptr<ThreadClaim> LocalClaims::claim(const std::string& thread_id) {
    const int process = static_cast<int>(getpid());
    {
        std::lock_guard lock(mutex_);
        if (process_ != process) {
            held_.clear();
            process_ = process;
        }
        if (!held_.insert(thread_id).second) throw ThreadBusy(thread_id);
    }
    return std::make_shared<ThreadClaim>(thread_id, std::string(), [this, thread_id, process] {
        // A claim a forked child inherited with its run is its parent's: left alone there.
        const auto lock = mutex_.lock_unless_refused();
        if (lock && process_ == process) held_.erase(thread_id);
    });
}

}  // namespace tovaline::checkpoint
