#pragma once
// Runtime knobs of a compiled engine: retrying failed nodes and caching results.

#include <cstdint>
#include <functional>
#include <string>

#include "tovaline/core/json.hpp"
#include "tovaline/core/enum_table.hpp"

namespace tovaline::graph {

// How often and how patiently a failing node is tried again. Installed after
// compile (engine default or per node); the graph definition's own
// retry_policy stays the declarative default. No comparison operators.
struct RetryPolicy {
    std::int32_t max_retries = 0;         // retries after the first attempt
    std::int32_t initial_delay_ms = 100;  // delay before the first retry
    float backoff_multiplier = 2.0f;      // delay growth per retry
    std::int32_t max_delay_ms = 5000;     // cap on any one delay
    float jitter_pct = 0.0f;              // +- fraction of randomness per delay
};

// The first member of a policy that no retry can use, and the rule it breaks:
// counts and delays are non-negative, the multiplier a finite non-negative
// number, the jitter a fraction from 0 to 1. The graph definition and the
// Python record refuse the same values. `member` is null when all are usable.
struct RetryPolicyFault {
    const char* member = nullptr;
    const char* rule = nullptr;
};
RetryPolicyFault find_retry_policy_fault(const RetryPolicy& policy);

// The wait before retry number `retry` (1 for the first): the backoff, spread by
// `spread` (from -1 to 1, scaled by the jitter), then capped at max_delay_ms.
double retry_delay_ms(const RetryPolicy& policy, int retry, double spread);

// Who may reuse a cached node result.
enum class CacheScope : std::int32_t {
    Execution = 0,  // only the run that computed it
    Reusable = 1,   // any run of the engine (pure nodes only)
};

// How a node's cache key is formed.
struct CacheKeyPolicy {
    CacheScope scope = CacheScope::Execution;
    // Optional: extra key material derived from the node's input state, for
    // nodes whose result depends on less (or more) than the whole input.
    std::function<std::string(const json& input)> key_material;
};

}  // namespace tovaline::graph

// The members' names, for canonical texts and the binding (core/enum_table.hpp).
namespace tovaline::core {

template <>
struct EnumTable<graph::CacheScope> {
    using enum graph::CacheScope;
    static constexpr std::string_view kEnum = "CacheScope";
    static constexpr std::array<EnumMember<graph::CacheScope>, 2> kMembers{{
        {"Execution", Execution},
        {"Reusable", Reusable},
    }};
};

}  // namespace tovaline::core
