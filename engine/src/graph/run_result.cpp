#include "tovaline/graph/run_result.hpp"

namespace tovaline::graph {

json RunResult::whole_output() const {
    return checkpoint::with_lists_in_place(copy_without_recursion(output), output_lists);
}

void RunResult::copy_lists_in() {
    output = checkpoint::with_lists_in_place(std::move(output), output_lists);
    output_lists.clear();
}

bool RunResult::max_steps_exhausted() const noexcept {
    if (!output.is_object()) return false;
    const json& info = member(output, RUN_INFO_MEMBER);
    if (!info.is_object()) return false;
    const json& flag = member(info, "max_steps_exhausted");
    // Only a real boolean counts; any other shape reads as "not exhausted".
    return flag.is_boolean() && flag.get<bool>();
}

}  // namespace tovaline::graph
