#pragma once
// Checkpoint store calls made from Python: an engine's state reads and edits,
// and a store object's own methods.
//
// A store may wait a long time (for a PostgreSQL server that is away, for a
// SQLite file another connection has locked), so such a call waits without
// the interpreter lock, as a run does: the caller hands in a call that reads
// only what was copied before (engine rule 3), and the call hears a stop
// through a cancel token of its own, which Ctrl-C, interpreter exit and the
// run of a node making the call cancel (call_peer_interruptibly).
//
// On the interpreter's main thread the call's waits look, between slices,
// for Ctrl-C (the thread's wait probe, which cancels the call's token), as a
// run's do; a stopped store call ends at once, as it hears its token.

#include <pybind11/pybind11.h>

#include <memory>
#include <type_traits>

#include "module/without_gil.hpp"
#include "tovaline/core/run_cancellation.hpp"

namespace tovaline::pybind {

namespace store_calls {

template <class Call>
std::invoke_result_t<Call&> call_store_returning(Call& call) {
    return call_peer_interruptibly([&](const std::shared_ptr<core::CancelToken>& token) {
        const core::RunCancellationScope hears(token);
        return call();
    });
}

}  // namespace store_calls

// With the interpreter lock: runs call() (which reads only what it owns or the
// caller copied) without it, as described above; returns what call() returns,
// or throws what it throws, or the caller's interrupt.
template <class Call>
std::invoke_result_t<Call&> call_store(Call&& call) {
    if constexpr (std::is_void_v<std::invoke_result_t<Call&>>) {
        auto returning = [&call] {
            call();
            return true;
        };
        store_calls::call_store_returning(returning);
    } else {
        return store_calls::call_store_returning(call);
    }
}

}  // namespace tovaline::pybind
