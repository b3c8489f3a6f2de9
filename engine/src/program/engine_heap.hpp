#pragma once
// The C heap the JavaScript engine library uses, counted and bounded.
//
// The engine caps its collected heap itself, but what its cells own outside it
// (string characters, array elements, buffers) it takes from the C heap with
// no limit: one builtin call, such as upper-casing a string of a billion
// characters built cheaply out of pieces, asks for gigabytes at once, long
// before the sandbox's watchdog can look. So the engine library's calls to the
// C allocator are sent through counting wrappers, and on a thread that set a
// ceiling an allocation that would take the count above it fails at once: the
// engine reports it as running out of memory, which it is built to survive.

#include <cstddef>
#include <cstdint>

namespace tovaline::program {

// Sends the C heap calls of the shared library that holds `engine_symbol`
// through the counting wrappers, once per process; later calls do nothing.
// Must run before the library first allocates on more than one thread.
// std::runtime_error when the library's relocations cannot be found.
void count_engine_heap(const void* engine_symbol);

// Bytes the engine library holds from the C heap now, on all its threads. A
// block taken before counting began, or freed by another library, makes the
// count drift: use differences taken close together.
std::int64_t engine_heap_bytes();

// While it lives, an allocation that the engine makes on this thread fails
// when it asks for more than `largest_block` bytes at once, or would take
// engine_heap_bytes() above `ceiling`. Not nested.
class EngineHeapCeiling {
public:
    EngineHeapCeiling(std::int64_t ceiling, std::size_t largest_block);
    ~EngineHeapCeiling();
    EngineHeapCeiling(const EngineHeapCeiling&) = delete;
    EngineHeapCeiling& operator=(const EngineHeapCeiling&) = delete;

    // Whether an allocation was refused on this thread since the ceiling was set.
    bool reached() const;
};

}  // namespace tovaline::program
