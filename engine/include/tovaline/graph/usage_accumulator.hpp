#pragma once
// Token usage totalled across runs.

#include <atomic>
#include <cstdint>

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

}  // namespace tovaline::graph
