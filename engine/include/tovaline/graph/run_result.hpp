#pragma once
// How a run ended (RunResult), and token usage totalled across runs.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "tovaline/core/json.hpp"
#include "tovaline/model/chat.hpp"

namespace tovaline::graph {

// Running token totals, shared by the caller and the runs it is attached to.
// Thread-safe: the engine adds from its threads while callers read.
class UsageAccumulator {
public:
    UsageAccumulator() = default;
    UsageAccumulator(const UsageAccumulator&) = delete;
    UsageAccumulator& operator=(const UsageAccumulator&) = delete;

    void add(std::int64_t prompt_tokens, std::int64_t completion_tokens, std::int64_t total_tokens) noexcept;
    void add(const model::ChatCompletion::Usage& usage) noexcept;

    // The three totals, each read atomically (not as one snapshot) and clamped
    // into 0..INT32_MAX.
    model::ChatCompletion::Usage snapshot() const noexcept;
    // The total alone, clamped the same way.
    std::int32_t clamped_total() const noexcept;

private:
    std::atomic<std::int64_t> prompt_{0};
    std::atomic<std::int64_t> completion_{0};
    std::atomic<std::int64_t> total_{0};
};


// The output's reserved member for the engine's own run information.
inline constexpr const char* RUN_INFO_MEMBER = "_tovaline";

// No comparison operators.
struct RunResult {
    json output;               // the final state as the engine serialised it
    bool interrupted = false;
    std::string interrupt_node;
    json interrupt_value;
    std::string checkpoint_id;
    std::vector<std::string> execution_trace;  // executed nodes, in order
    model::ChatCompletion::Usage usage;               // the whole run, subgraphs included

    // True only when output is {"_tovaline": {"max_steps_exhausted": true}}
    // (other members allowed); every other shape reads false. Never throws.
    bool max_steps_exhausted() const noexcept;
};

}  // namespace tovaline::graph
