#include "tovaline/graph/run_result.hpp"

#include <algorithm>
#include <limits>

namespace tovaline::graph {

namespace {
std::int32_t clamp_count(std::int64_t value) noexcept {
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(value, 0, std::numeric_limits<std::int32_t>::max()));
}
}  // namespace

void UsageAccumulator::add(std::int64_t prompt_tokens, std::int64_t completion_tokens,
                           std::int64_t total_tokens) noexcept {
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


bool RunResult::max_steps_exhausted() const noexcept {
    if (!output.is_object()) return false;
    const json& info = member(output, RUN_INFO_MEMBER);
    if (!info.is_object()) return false;
    const json& flag = member(info, "max_steps_exhausted");
    // Only a real boolean counts; any other shape reads as "not exhausted".
    return flag.is_boolean() && flag.get<bool>();
}

}  // namespace tovaline::graph
