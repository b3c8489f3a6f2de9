#pragma once
// Host-declared concurrency contracts for tools, per exact tool name, and the
// controller that an engine consults before every tool invocation.

#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include "tovaline/core/fork_safe_mutex.hpp"
#include "tovaline/core/enum_table.hpp"

namespace tovaline::agents {

// How concurrent calls of one tool may run.
enum class ToolConcurrency : std::uint8_t {
    Reentrant = 0,        // no limit: calls run side by side
    KeyedExclusive = 1,   // one call at a time per resource key
    Exclusive = 2,        // one call at a time, whatever the key
    Capacity = 3,         // up to `capacity` calls per resource key
    SingleFlight = 4,     // identical concurrent calls share one execution
    ExternalLimited = 5,  // limited by an outside quota (see ExternalLimit)
};

// Quota of a tool whose limit lives outside the process (ExternalLimited).
// All zero: no quota declared.
struct ExternalLimit {
    std::uint64_t requests_per_window = 0;
    std::int64_t window_ms = 0;
    std::uint64_t tokens_per_window = 0;
    std::int64_t retry_after_cap_ms = 0;  // longest back-off honoured when told to wait
    std::uint64_t burst = 0;              // requests allowed above the steady rate
};

// One tool's policy. A value: every hand-over copies the whole record.
// The default is keyed-exclusive (repeated calls of one tool serialize) until
// the host widens it. No comparison operators.
struct ToolExecutionPolicy {
    std::uint32_t format_version = 2;
    std::string tool_name;              // informational; the registry key rules
    std::string source = "host-default";  // who declared the policy
    std::string description;
    bool declared = false;              // set by hosts that declared it explicitly

    ToolConcurrency concurrency = ToolConcurrency::KeyedExclusive;
    std::uint32_t capacity = 1;         // concurrent calls per key (Capacity)
    std::uint32_t max_pending = 128;    // calls allowed to wait for a slot

    std::int64_t queue_timeout_ms = 60000;     // longest wait for a slot
    std::int64_t execution_timeout_ms = 0;     // 0: none
    bool cancel_on_timeout = true;
    bool idempotent = false;
    bool allow_reentry = false;         // a call may re-enter its own tool
    std::uint32_t max_attempts = 1;
    std::int64_t min_interval_ms = 0;   // spacing between starts
    std::int64_t max_result_bytes = 16777216;

    // The key calls are serialised or counted under; {tool} is the tool name.
    std::string resource_key_template = "tool:{tool}";

    ExternalLimit external;

    bool audit = false;
    std::uint8_t priority = 255;        // lowest value runs first when contended
    bool enabled = true;

    // Throws std::invalid_argument naming the first field that is not usable.
    void validate() const;
};

// Thread-safe: policies keyed by exact tool name, plus a default.
class ToolExecutionPolicyRegistry {
public:
    ToolExecutionPolicyRegistry() = default;

    // Replaces the policy of one tool name (validated first).
    void upsert(std::string tool_name, ToolExecutionPolicy policy);
    void erase(std::string_view tool_name);
    // The policy of names without an entry (validated first).
    void set_default(ToolExecutionPolicy policy);
    // The entry for `tool_name`, else the default; always a copy.
    ToolExecutionPolicy resolve(std::string_view tool_name) const;
    // The entry for `tool_name` only; empty when the default would apply.
    std::optional<ToolExecutionPolicy> find(std::string_view tool_name) const;

private:
    mutable core::ForkSafeMutex<std::shared_mutex> mutex_{"ToolExecutionPolicyRegistry"};
    std::map<std::string, ToolExecutionPolicy, std::less<>> policies_;
    ToolExecutionPolicy default_policy_;
};

// Shared state of the calls in flight under a controller (defined with the enforcement).
class ToolLeaseTable;
// Receives what the controller decides, for metrics (defined with the enforcement).
class ToolExecutionObserver;

struct ToolExecutionControllerConfig {
    std::shared_ptr<ToolExecutionPolicyRegistry> policies;  // empty: process defaults
    std::shared_ptr<ToolLeaseTable> leases;                 // empty: the one its registry shares (tool_execution.hpp)
    std::shared_ptr<ToolExecutionObserver> observer;        // empty: none
};

// The enforcement point; one controller may serve several engines, which then
// share its resource limits.
class ToolExecutionController {
public:
    explicit ToolExecutionController(ToolExecutionControllerConfig config);

    const std::shared_ptr<ToolExecutionPolicyRegistry>& policies() const noexcept { return config_.policies; }
    const ToolExecutionControllerConfig& config() const noexcept { return config_; }

private:
    ToolExecutionControllerConfig config_;
};

}  // namespace tovaline::agents

// The members' names, for canonical texts and the binding (core/enum_table.hpp).
namespace tovaline::core {

template <>
struct EnumTable<agents::ToolConcurrency> {
    using enum agents::ToolConcurrency;
    static constexpr std::string_view kEnum = "ToolConcurrency";
    static constexpr std::array<EnumMember<agents::ToolConcurrency>, 6> kMembers{{
        {"Reentrant", Reentrant},
        {"KeyedExclusive", KeyedExclusive},
        {"Exclusive", Exclusive},
        {"Capacity", Capacity},
        {"SingleFlight", SingleFlight},
        {"ExternalLimited", ExternalLimited},
    }};
};

}  // namespace tovaline::core
