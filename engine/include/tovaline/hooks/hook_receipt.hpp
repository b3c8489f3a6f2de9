#pragma once
// One call of a hook's target and what came of it: the invocation the runner
// makes, the receipt of each attempt, and what an attempt yields.

#include <cstdint>
#include <exception>
#include <string>

#include "tovaline/core/json.hpp"

namespace tovaline::hooks {

struct HookInvocation {
    std::string invocation_id;  // unique per runner: "<runner>:<definition>:<sequence>"
    std::string definition_id;
    std::string target_id;
    json input;  // what the definition's input mapper built from the event
};

enum class HookAttemptStatus : std::uint8_t { Pending = 0, Running = 1, Skipped = 2, Succeeded = 3, Failed = 4, TimedOut = 5 };

struct HookExecutionReceiptData {
    std::string invocation_id;
    std::uint32_t attempt = 1;  // from 1
    HookAttemptStatus status = HookAttemptStatus::Pending;
    std::string idempotency_key;
    bool target_reached = false;  // the target was called (an attempt that never reached it is no receipt)
    bool succeeded = false;       // exactly when status is Succeeded
    std::string message;
    std::string error;  // empty on success; may hold the target's own text: kept in memory, never logged
};

class HookExecutionReceipt {
public:
    // std::invalid_argument for an empty invocation id, attempt 0, a status that
    // ends no attempt (Succeeded, Failed or TimedOut) or `succeeded` disagreeing with it.
    static HookExecutionReceipt create(HookExecutionReceiptData data);

    // "hook-receipt:" + the digest of the invocation id, attempt and status.
    const std::string& id() const noexcept { return id_; }
    const HookExecutionReceiptData& data() const noexcept { return data_; }

private:
    HookExecutionReceipt(std::string id, HookExecutionReceiptData data) : id_(std::move(id)), data_(std::move(data)) {}
    std::string id_;
    HookExecutionReceiptData data_;
};

struct HookExecutionAttempt {
    HookExecutionReceipt receipt;
    // The target's own failure, when its backend hands it over: a boundary the
    // attempt blocks quotes its first line and carries it as the nested cause.
    // A backend whose targets' failures the caller must not see leaves it empty.
    std::exception_ptr failure = nullptr;
};

}  // namespace tovaline::hooks
