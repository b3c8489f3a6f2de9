#pragma once
// Warnings g++ 12 gives on correct code that cannot be written so that it
// stops: each is silenced around the one definition that draws it, never for a
// file or the build, so the same warning anywhere else still shows.

// An asio awaitable's frame comes from asio's operator new (aligned_alloc
// beneath) and goes back through its matching operator delete; where g++
// inlines the allocation into a coroutine's ramp and not the release, it takes
// the pair for a mismatch (-Wmismatched-new-delete).
#define TOVALINE_ASIO_FRAME_FALSE_REPORT_BEGIN \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmismatched-new-delete\"")
#define TOVALINE_ASIO_FRAME_FALSE_REPORT_END _Pragma("GCC diagnostic pop")
