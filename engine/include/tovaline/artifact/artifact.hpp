#pragma once
// Provider-neutral records of work that generates content: the request a
// caller hands a provider, the operation state the provider answers with, and
// the ordered events a streaming provider emits on the way. Generated content
// never travels in these records: an artifact is a durable reference whose
// bytes stay at its URI.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tovaline/core/cancel_token.hpp"
#include "tovaline/core/json.hpp"
#include "tovaline/core/enum_table.hpp"

namespace tovaline::artifact {

// How a provider delivers its result.
enum class ArtifactExecutionMode : std::uint8_t {
    OneShot = 0,      // one call, one answer
    Stream = 1,       // ordered events, then the final state
    LongRunning = 2,  // a job that is started, then polled within fixed limits
};

// Lifecycle state of an operation. The last four are terminal.
enum class ArtifactOperationStatus : std::uint8_t {
    Queued = 0,
    Running = 1,
    Succeeded = 2,
    Failed = 3,
    Cancelled = 4,
    TimedOut = 5,
};

// What a streaming event reports.
enum class ArtifactEventKind : std::uint8_t {
    Progress = 0,
    Artifact = 1,  // announces a finished artifact (ArtifactEvent::artifact)
    State = 2,
};

// A durable reference to generated content.
struct Artifact {
    std::string identity;
    std::string uri;  // where the bytes remain
    std::string media_type;
    std::uint64_t size_bytes = 0;
    json metadata = json::object();
};

// One event of a streaming operation, in the operation's event order.
struct ArtifactEvent {
    ArtifactEventKind kind = ArtifactEventKind::Progress;
    std::string operation_id;
    std::uint64_t sequence = 0;
    std::optional<Artifact> artifact;
    json data = json::object();
};

// Bounds how a long-running operation is polled: at most max_attempts polls,
// `interval` apart. Any value is accepted here; the provider bridge treats a
// negative interval as none and saturates one too long to reach.
struct ArtifactPollPolicy {
    std::uint32_t max_attempts = 60;
    std::chrono::milliseconds interval{1000};
};

struct ArtifactRequest {
    std::string operation;
    json input = json::object();
    std::string idempotency_key;  // lets a provider recognise a repeated request
    ArtifactExecutionMode mode = ArtifactExecutionMode::OneShot;
    ArtifactPollPolicy poll;
    std::shared_ptr<core::CancelToken> cancel_token;  // shared, never copied; may be null
};

// The latest or terminal state of an operation.
struct ArtifactOperation {
    std::string id;
    ArtifactOperationStatus status = ArtifactOperationStatus::Queued;
    std::vector<Artifact> artifacts;
    json output = json::object();
    std::string error_code;
    std::string error_message;

    // Succeeded, Failed, Cancelled or TimedOut: the state no longer changes.
    bool terminal() const noexcept;
    bool succeeded() const noexcept;
    // Failed or TimedOut: the operation ended without its result. A cancelled
    // operation is neither succeeded nor failed.
    bool failed() const noexcept;
};

}  // namespace tovaline::artifact

// The members' names, for canonical texts and the binding (core/enum_table.hpp).
namespace tovaline::core {

template <>
struct EnumTable<artifact::ArtifactExecutionMode> {
    using enum artifact::ArtifactExecutionMode;
    static constexpr std::string_view kEnum = "ArtifactExecutionMode";
    static constexpr std::array<EnumMember<artifact::ArtifactExecutionMode>, 3> kMembers{{
        {"OneShot", OneShot},
        {"Stream", Stream},
        {"LongRunning", LongRunning},
    }};
};

template <>
struct EnumTable<artifact::ArtifactOperationStatus> {
    using enum artifact::ArtifactOperationStatus;
    static constexpr std::string_view kEnum = "ArtifactOperationStatus";
    static constexpr std::array<EnumMember<artifact::ArtifactOperationStatus>, 6> kMembers{{
        {"Queued", Queued},
        {"Running", Running},
        {"Succeeded", Succeeded},
        {"Failed", Failed},
        {"Cancelled", Cancelled},
        {"TimedOut", TimedOut},
    }};
};

template <>
struct EnumTable<artifact::ArtifactEventKind> {
    using enum artifact::ArtifactEventKind;
    static constexpr std::string_view kEnum = "ArtifactEventKind";
    static constexpr std::array<EnumMember<artifact::ArtifactEventKind>, 3> kMembers{{
        {"Progress", Progress},
        {"Artifact", Artifact},
        {"State", State},
    }};
};

}  // namespace tovaline::core
