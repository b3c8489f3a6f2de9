// Deliberately includes asio before any standard header: the case in which asio
// alone would decide against aligned_alloc, unlike every file that includes a
// standard header first (its handler memory would then be allocated one way and
// released the other).
#include <asio/awaitable.hpp>

#include <gtest/gtest.h>

#ifndef ASIO_HAS_STD_ALIGNED_ALLOC
#error "asio must take its handler memory from aligned_alloc in every file (see engine/CMakeLists.txt)"
#endif

TEST(AsioConfig, HandlerMemoryIsAllocatedTheSameWayInEveryFile) { SUCCEED(); }
