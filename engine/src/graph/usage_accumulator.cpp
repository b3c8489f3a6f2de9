/*
 * Keeps running token counts in three atomic counters that add() bumps, either from raw numbers or
 * from a Usage record, and reads them back as 32-bit values. Each read clamps its counter into
 * 0..INT32_MAX, so a negative sum reports 0 and a sum past 2147483647 reports 2147483647.
 */
#include "tovaline/graph/usage_accumulator.hpp"

#include <algorithm>
#include <limits>

namespace tovaline::graph {

namespace {
// Example: 3000000000 becomes 2147483647 and -5 becomes 0, so the narrowing cast that follows can
// never wrap.
std::int32_t clamp_count(std::int64_t value) noexcept {
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(value, 0, std::numeric_limits<std::int32_t>::max()));
}
}  // namespace

void UsageAccumulator::add(std::int64_t prompt_tokens, std::int64_t completion_tokens,
                           std::int64_t total_tokens) noexcept {
    // Each counter is updated separately, so a concurrent snapshot() may pair the new prompt count
    // with the old total.
    prompt_.fetch_add(prompt_tokens);
    completion_.fetch_add(completion_tokens);
    total_.fetch_add(total_tokens);
}

void UsageAccumulator::add(const model::ChatCompletion::Usage& usage) noexcept {
    add(usage.prompt_tokens, usage.completion_tokens, usage.total_tokens);
}

model::ChatCompletion::Usage UsageAccumulator::snapshot() const noexcept {
    model::ChatCompletion::Usage usage;
    usage.prompt_tokens = clamp_count(prompt_.load());
    usage.completion_tokens = clamp_count(completion_.load());
    usage.total_tokens = clamp_count(total_.load());
    return usage;
}

std::int32_t UsageAccumulator::clamped_total() const noexcept { return clamp_count(total_.load()); }

}  // namespace tovaline::graph
