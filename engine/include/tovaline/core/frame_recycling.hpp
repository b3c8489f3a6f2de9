#pragma once
// Coroutine frames reused on any thread, not only inside an I/O context's run.
//
// asio keeps a few freed awaitable frames (and handler blocks) for reuse in
// the record of the I/O context that runs on the thread, and allocates each
// anew where none runs: a run's tasks start on its caller's thread, outside
// every context, so each task paid an aligned allocation and its release for
// every frame it made. Here a thread gets such a record of its own for the
// rest of its life, below any context's: nothing asio keys by context ever
// finds it, and only the reuse of freed memory reads it.
//
// Correct whichever thread frees a frame: a block always goes to the record
// of the thread that frees it (a fiber that moved on frees into its new
// thread's), and each record is read by its own thread only and holds a few
// blocks of each kind at most, released when the thread ends.

namespace tovaline::core {

// Gives the calling thread its record unless it has one, or an I/O context
// runs on it now (whose record serves meanwhile; a later call makes it).
void reuse_frames_on_this_thread() noexcept;

}  // namespace tovaline::core
