// A thread that leaves a wait takes its compute slot back holding nothing: the
// thread that holds the slot meanwhile may take the wait's lock without saying
// it blocks (to wake the waiter again, to queue it more work), and would
// otherwise wait for the waiter while the waiter waits for its slot, until the
// slot's longest wait broke the cycle.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "eventually.hpp"
#include "tovaline/core/blocking_region.hpp"
#include "tovaline/core/cancellable_mutex.hpp"
#include "tovaline/core/compute_slots.hpp"
#include "tovaline/core/fiber.hpp"
#include "tovaline/core/fiber_condition.hpp"
#include "tovaline/core/fiber_executor.hpp"

using namespace std::chrono_literals;
using tovaline::testing::eventually;
using tovaline::core::CancellableMutex;
using tovaline::core::ComputeSlots;
using tovaline::core::Fiber;
using tovaline::core::FiberCondition;
using tovaline::core::FiberHome;
using tovaline::core::FiberPin;
using tovaline::core::FiberQueue;
using tovaline::core::ThreadActivity;

namespace {

// Long enough that only a thread stuck behind the waiter reaches it.
constexpr auto kLongestWait = 10s;

// One kind of wait: the waiter blocks in wait() (its thread pinned or plain);
// the slot's holder ends the wait with wake(), then takes the wait's lock
// again with contend(), as a run that goes on computing would.
struct Wait {
    virtual ~Wait() = default;
    virtual void prepare() {}  // on the holder's thread, before the waiter starts
    virtual void wait() = 0;
    virtual void wake() = 0;
    virtual void contend() = 0;
};

struct ConditionWait final : Wait {
    std::mutex mutex;
    FiberCondition condition;
    bool open = false;
    void wait() override {
        std::unique_lock lock(mutex);
        condition.wait(lock, [&] { return open; });
    }
    void wake() override {
        std::lock_guard lock(mutex);
        open = true;
        condition.notify_all();
    }
    void contend() override { std::lock_guard lock(mutex); }
};

struct MutexWait final : Wait {
    CancellableMutex mutex{"a test's connection", tovaline::core::InForkedChild::refuse, "stopped"};
    void prepare() override { mutex.lock(); }
    void wait() override {
        mutex.lock();
        mutex.unlock();
    }
    void wake() override { mutex.unlock(); }
    // Free again while the waiter waits for its slot: the holder's next turn.
    void contend() override {
        mutex.lock();
        mutex.unlock();
    }
};

// A run's queue of completions, waited on by its fiber pinned (Python's frames on it).
struct QueueWait final : Wait {
    struct Home final : FiberHome {
        void ready(Fiber&) noexcept override {}
    };
    struct Flag final : FiberQueue::Handler {
        explicit Flag(std::atomic<int>& ran) : ran(ran) {}
        void run() override { ++ran; }
        std::atomic<int>& ran;
    };
    Home home;
    std::shared_ptr<FiberQueue> queue;
    std::atomic<int> ran{0};
    void wait() override {
        Fiber fiber(
            [this] {
                const FiberPin pinned;
                while (ran < 2) queue->wait_and_poll();
            },
            home);
        queue = std::make_shared<FiberQueue>(fiber);
        ASSERT_TRUE(fiber.resume());
        queue->close();
    }
    void wake() override { queue->push(std::make_unique<Flag>(ran)); }
    void contend() override { queue->push(std::make_unique<Flag>(ran)); }
};

}  // namespace

TEST(ComputeSlots, AThreadLeavingAWaitTakesItsSlotBackHoldingNothing) {
    struct Case {
        const char* name;
        std::function<std::unique_ptr<Wait>()> make;
    };
    const Case cases[] = {
        {"fiber condition, plain thread", [] { return std::make_unique<ConditionWait>(); }},
        {"cancellable mutex, plain thread", [] { return std::make_unique<MutexWait>(); }},
        {"fiber queue, pinned fiber", [] { return std::make_unique<QueueWait>(); }},
    };
    for (const Case& tried : cases) {
        SCOPED_TRACE(tried.name);
        ComputeSlots slots(1, kLongestWait);
        const std::unique_ptr<Wait> wait = tried.make();
        wait->prepare();
        ASSERT_TRUE(slots.try_take());
        std::atomic<bool> waited{false};
        std::thread waiter([&] {
            // A thread of a run pool, computing with the only slot until it waits.
            ThreadActivity::of_this_thread().hold_slot_of(&slots);
            wait->wait();
            ThreadActivity::of_this_thread().hold_slot_of(nullptr);
            slots.give();
            waited = true;
        });
        // The waiter gave its slot back on blocking; this thread computes with it now.
        const bool holds_slot = eventually([&] { return slots.try_take(); }, 60s);
        wait->wake();
        // The waiter woke, and waits for the slot this thread holds.
        const bool waiter_waits = eventually([&] { return slots.anyone_waits(); }, 60s);
        wait->contend();
        slots.give();
        waiter.join();
        ASSERT_TRUE(holds_slot);
        ASSERT_TRUE(waiter_waits);
        EXPECT_TRUE(waited.load());
        EXPECT_EQ(slots.waits_past_bound(), 0U);
    }
}
