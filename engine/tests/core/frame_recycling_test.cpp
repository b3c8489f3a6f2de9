// Coroutine frames a thread keeps for reuse outside any I/O context's run.
// Each case runs on a thread of its own, which starts with nothing kept.

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <cstddef>
#include <cstdlib>
#include <thread>

#include "tovaline/core/frame_recycling.hpp"

namespace {

using asio::detail::thread_context;

// What a coroutine's frame is allocated and freed with.
using FrameAllocation = asio::detail::awaitable_frame_base<asio::any_io_executor>;
constexpr std::size_t kFrameSize = 256;

void* new_frame() { return FrameAllocation::operator new(kFrameSize); }
void free_frame(void* frame) { FrameAllocation::operator delete(frame, kFrameSize); }

// A block of a frame's size from the heap itself: a frame freed to the heap
// (not kept) would be handed out here, as the heap reuses the last block freed
// of a size. asio asks for the frame and a byte, rounded up to the alignment.
constexpr std::size_t kHeapSize = (kFrameSize + 1 + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
                                  alignof(std::max_align_t);

struct HeapBlock {
    HeapBlock() : block(std::aligned_alloc(alignof(std::max_align_t), kHeapSize)) {
        asm volatile("" : : "g"(block) : "memory");  // taken for real: the compiler may not drop the pair
    }
    ~HeapBlock() { std::free(block); }
    void* block;
};

template <class Body>
void on_a_new_thread(Body body) {
    std::thread thread(body);
    thread.join();
}

}  // namespace

TEST(FrameReuse, AFrameFreedOutsideAnyContextIsReusedForTheNext) {
    on_a_new_thread([] {
        tovaline::core::reuse_frames_on_this_thread();
        void* first = new_frame();
        free_frame(first);
        const HeapBlock between;
        void* second = new_frame();
        EXPECT_EQ(second, first);
        free_frame(second);
    });
}

// A fiber that moved on frees its frames on another thread than made them:
// the block is that thread's from then on, and the maker's record stays its own.
TEST(FrameReuse, AFrameFreedOnAnotherThreadIsReusedThere) {
    void* made = nullptr;
    on_a_new_thread([&] {
        tovaline::core::reuse_frames_on_this_thread();
        made = new_frame();
    });  // its record has ended with it; the frame lives on
    on_a_new_thread([&] {
        tovaline::core::reuse_frames_on_this_thread();
        free_frame(made);
        const HeapBlock between;
        void* next = new_frame();
        EXPECT_EQ(next, made);
        free_frame(next);
    });
}

// Asked inside a context's run, the thread takes nothing: the run's record
// serves, and the run leaves the thread's call stack as it found it. Asked
// again after, the thread's own record sits below every later run's.
TEST(FrameReuse, AskedInsideAContextsRunTheThreadWaitsUntilTheRunHasEnded) {
    on_a_new_thread([] {
        asio::io_context io;
        asio::post(io, [] {
            asio::detail::thread_info_base* run_record = thread_context::top_of_thread_call_stack();
            ASSERT_NE(run_record, nullptr);
            tovaline::core::reuse_frames_on_this_thread();
            EXPECT_EQ(thread_context::top_of_thread_call_stack(), run_record);
        });
        io.run();
        EXPECT_EQ(thread_context::top_of_thread_call_stack(), nullptr);

        tovaline::core::reuse_frames_on_this_thread();
        asio::detail::thread_info_base* own = thread_context::top_of_thread_call_stack();
        ASSERT_NE(own, nullptr);
        io.restart();
        asio::post(io, [own] { EXPECT_NE(thread_context::top_of_thread_call_stack(), own); });
        io.run();
        EXPECT_EQ(thread_context::top_of_thread_call_stack(), own);
    });
}
