#pragma once
// The JavaScript engine starts once per process, for good, and a forked child
// inherits its parent's engine without the engine's own threads: the child can
// neither use that engine (its first context waits for ever on a thread that
// stayed in the parent) nor start another. A child forked once the engine has
// started refuses programs at once, and leaves at its exit without the
// process's static destructors, among which the engine's would meet its locks
// held by those threads and crash.

namespace tovaline::program {

// Before the engine starts: a child forked from then on is such a child.
void note_engine_starting() noexcept;

// std::runtime_error in such a child.
void refuse_engine_of_a_parent();

}  // namespace tovaline::program
