/*
 * Checks that stack_room() measures what is left of the stack the caller runs on. The first test
 * uses a pthread made with a 256 KiB stack. The second uses a run posted to a PacedPool, which is
 * measured against Fiber::kStackBytes.
 */
#include "tovaline/core/stack_room.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <future>

#include "tovaline/core/fiber.hpp"
#include "tovaline/core/paced_pool.hpp"

namespace {

using tovaline::core::Fiber;
using tovaline::core::stack_room;

constexpr std::size_t kStackSize = 256 * 1024;

// Thread entry that writes its measurement through the pointer; pthread_join orders that write
// before the test reads it.
void* room_on_this_thread(void* room) {
    *static_cast<std::size_t*>(room) = stack_room();
    return nullptr;
}

TEST(StackRoom, IsWhatIsLeftOfTheThreadsOwnStackWhateverItsSize) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, kStackSize), 0);
    std::size_t room = 0;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attributes, room_on_this_thread, &room), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    // Less than it was given: the thread library keeps the thread's own
    // storage at the top of it (a sanitizer's is large), then its first frames.
    EXPECT_LT(room, kStackSize);
    // A floor of one quarter leaves room for the thread library's storage and the first frames.
    EXPECT_GT(room, kStackSize / 4);
}

TEST(StackRoom, ARunOnAFiberIsMeasuredAgainstTheFibersStack) {
    std::size_t room = 0;
    std::promise<void> done;
    {
        // The pool is destroyed at the end of the block, after done was set, so room is final
        // before the checks.
        tovaline::core::PacedPool pool(1, std::chrono::microseconds(50));
        pool.post([&] {
            room = stack_room();
            done.set_value();
        });
        done.get_future().wait();
    }
    EXPECT_LT(room, Fiber::kStackBytes);
    EXPECT_GT(room, Fiber::kStackBytes / 2);
}

}  // namespace
