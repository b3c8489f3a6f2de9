#include "tovaline/core/stack_room.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdint>
#include <limits>

namespace {

using tovaline::core::RunningStack;
using tovaline::core::stack_room;
using tovaline::core::StackBounds;

constexpr std::size_t kStackSize = 256 * 1024;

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
    EXPECT_GT(room, kStackSize / 4);
}

TEST(StackRoom, ARunningStackNamesTheStackSwitchedTo) {
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    const std::size_t own = stack_room();
    {
        // As a fiber's scheduler would, around the frames it runs on a stack of its own.
        const RunningStack fiber(StackBounds{here - 64 * 1024, here + 4096});
        EXPECT_LE(stack_room(), 64 * 1024u);
        EXPECT_GT(stack_room(), 32 * 1024u);
        {
            const RunningStack elsewhere(StackBounds{here + 4096, here + 8192});
            EXPECT_EQ(stack_room(), std::numeric_limits<std::size_t>::max()) << "not the stack running: unknown";
        }
        EXPECT_LE(stack_room(), 64 * 1024u);
    }
    EXPECT_EQ(stack_room(), own);
}

}  // namespace
