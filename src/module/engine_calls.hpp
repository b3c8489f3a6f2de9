#pragma once
// The engine calls Python makes without the interpreter lock (runs, resumes,
// provider calls), and their end at interpreter exit.
//
// A daemon thread may be inside such a call when the interpreter exits. Nothing
// stops its engine code at finalisation: it would keep running while the
// process tears down the libraries it uses. So before the interpreter finalises,
// the runs in flight are cancelled and every call is waited for until it has
// left the engine; a thread that leaves its outermost call then never takes the
// interpreter lock back and waits, holding nothing, for the process to end. Calls made after that
// point fail with RuntimeError.

#include <chrono>
#include <cstddef>
#include <memory>

#include "tovaline/core/cancel_token.hpp"

namespace tovaline::pybind {

// Gives an empty `token` a fresh one, and has the token cancelled when the
// interpreter exits.
void cancel_at_exit(std::shared_ptr<core::CancelToken>& token);

// The token of a run whose caller gave none: the one the calling thread keeps
// for such runs, when no call has it now and nothing cancelled it, else a
// fresh one; either is cancelled at interpreter exit. Given back when it goes.
class LentCallToken {
public:
    LentCallToken();
    // Kept for the thread's next run, unless the thread keeps one already, or
    // the token was cancelled, or still reaches a run (work a run left
    // behind, which a later run's Ctrl-C must not stop), or the process forked
    // meanwhile (the child's exit knows none of the parent's tokens).
    ~LentCallToken();
    LentCallToken(const LentCallToken&) = delete;
    LentCallToken& operator=(const LentCallToken&) = delete;

    const std::shared_ptr<core::CancelToken>& token() const noexcept { return token_; }

private:
    std::shared_ptr<core::CancelToken> token_;
    unsigned forks_when_lent_;
};

// How many tokens cancel_at_exit holds now: each live one once, however often it
// was given, and dead ones until the next pruning.
std::size_t tokens_held_for_exit();

// The token of a call made from Python (an MCP or A2A request, an artifact
// request): the current run's when a node of that run makes the call, so
// stopping the run (its caller, deadline or budget) ends the call's wait, else
// a fresh one; either is cancelled at interpreter exit. A call with a token of
// its own (`own`) is stopped by that token and by the run, through a token of
// its own that both cancel: the run never cancels `own`.
std::shared_ptr<core::CancelToken> call_cancel_token(std::shared_ptr<core::CancelToken> own = nullptr);

// Counts the calling thread into the engine; std::runtime_error once the
// interpreter is exiting, core::NestedTooDeep (RecursionError) when the
// thread is already inside kMaxNestedEngineCalls of them, or inside one with
// less than core::kStackForNestedRun bytes of stack left. Every successful
// enter is matched by one leave.
void enter_engine_call();

// A Python node may run an engine from inside a run, and that engine's nodes
// may do the same: every level costs the thread's stack the engine's frames
// as well as Python's, which the interpreter's recursion limit does not see.
inline constexpr int kMaxNestedEngineCalls = 64;

// Counts the calling thread out. Returns true when the interpreter is exiting
// and this was the thread's outermost call: the caller must then not take the
// interpreter lock back. A nested call (made by a Python node inside a run)
// returns as usual, so the run around it can end too.
bool leave_engine_call() noexcept;

// For interpreter exit, without the interpreter lock: refuses new calls,
// cancels the runs in flight and waits until every call has left the engine,
// or until `deadline` (the exit's, core::kExitGrace): a call still inside a
// Python node or tool then (one that ignores cancellation) is left running.
void end_engine_calls(std::chrono::steady_clock::time_point deadline);

}  // namespace tovaline::pybind
