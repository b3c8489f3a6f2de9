// The lock of an engine object in the child of a fork(): usable, or refusing
// every use with its error, and never throwing from a cleanup.
#include "tovaline/core/fork_safe_mutex.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "child_process.hpp"

using namespace tovaline;

namespace {

using tovaline::testing::ChildEnd;
using tovaline::testing::run_in_child;
constexpr std::chrono::seconds kBound{10};

struct ForkCase {
    const char* name;
    core::InForkedChild policy;
    bool held_at_fork;  // by another thread of the parent
    bool usable_in_child;
};

// Another thread of the parent holds the lock, or not, while the test forks.
template <class Mutex>
class Holder {
public:
    Holder(core::ForkSafeMutex<Mutex>& mutex, bool hold) {
        if (!hold) return;
        thread_ = std::thread([this, &mutex] {
            std::lock_guard held(mutex);
            std::unique_lock lock(m_);
            holding_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
        });
        std::unique_lock lock(m_);
        changed_.wait(lock, [this] { return holding_; });
    }
    ~Holder() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(m_);
            released_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

private:
    std::mutex m_;
    std::condition_variable changed_;
    bool holding_ = false;
    bool released_ = false;
    std::thread thread_;
};

// In the child: the lock works, or refuses naming its object; its cleanup lock
// is taken exactly when it works, and never throws.
template <class Mutex>
void check_in_child(core::ForkSafeMutex<Mutex>& mutex, bool usable) {
    bool cleaned_up = false;
    {
        const auto cleanup = mutex.lock_unless_refused();
        cleaned_up = static_cast<bool>(cleanup);
    }
    if (cleaned_up != usable) throw std::logic_error("the cleanup lock disagrees with the lock");
    try {
        std::lock_guard lock(mutex);
    } catch (const std::runtime_error& refused) {
        const std::string text = refused.what();
        if (usable || text.rfind("the object: made by the parent of this forked process", 0) != 0)
            throw std::logic_error(text);
        return;
    }
    if (!usable) throw std::logic_error("the lock did not refuse");
}

class ForkSafeMutexInChild : public ::testing::TestWithParam<ForkCase> {};

TEST_P(ForkSafeMutexInChild, WorksOrRefusesAndItsCleanupNeverThrows) {
    const ForkCase& c = GetParam();
    core::ForkSafeMutex<std::mutex> exclusive("the object", c.policy);
    {
        Holder holder(exclusive, c.held_at_fork);
        EXPECT_EQ(run_in_child([&] { check_in_child(exclusive, c.usable_in_child); }, kBound), ChildEnd::finished);
    }
    core::ForkSafeMutex<std::shared_mutex> shared("the object", c.policy);
    Holder holder(shared, c.held_at_fork);
    EXPECT_EQ(run_in_child([&] { check_in_child(shared, c.usable_in_child); }, kBound), ChildEnd::finished);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForkSafeMutexInChild,
    ::testing::Values(ForkCase{"free", core::InForkedChild::keep_unless_held, false, true},
                      ForkCase{"held", core::InForkedChild::keep_unless_held, true, false},
                      ForkCase{"bound_to_its_process", core::InForkedChild::refuse, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
