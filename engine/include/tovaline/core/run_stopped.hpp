#pragma once
// "The run stopped": why, and the one type every exception that says so carries.
//
// A run stops for one of three reasons: its caller cancelled it, its deadline
// passed, or its budget token was cancelled. Work below the run that is cut
// short (a transfer, a tool, a wait for a tool's turn, a compile) throws an
// exception deriving from RunStopped, so code that must ask "was this a stop?"
// catches one type. RunStopped is a mark beside the exception's own standard
// base (an HTTP failure stays an HTTP failure too); the binding translates it
// once, by its text.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace tovaline::core {

enum class StopReason : std::uint8_t {
    none = 0,   // not stopped
    cancelled,  // the caller's token, or a cancel() on the run's own token
    deadline,   // the run's deadline passed
    budget,     // the run's budget token was cancelled
};

class RunStopped {
public:
    explicit RunStopped(StopReason reason) noexcept
        : reason_(reason == StopReason::none ? StopReason::cancelled : reason) {}
    virtual ~RunStopped() = default;
    StopReason reason() const noexcept { return reason_; }

protected:
    RunStopped(const RunStopped&) = default;
    RunStopped& operator=(const RunStopped&) = default;

private:
    StopReason reason_;
};

// The plain form: what a run throws when it stops between steps, and what a
// cut-short call throws when no more particular failure type applies.
class RunStoppedError : public std::runtime_error, public RunStopped {
public:
    explicit RunStoppedError(const std::string& message, StopReason reason = StopReason::cancelled)
        : std::runtime_error(message), RunStopped(reason) {}
};

}  // namespace tovaline::core
