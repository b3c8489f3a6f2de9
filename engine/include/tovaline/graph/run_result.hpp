#pragma once
// How a run ended.

#include <cstdint>
#include <string>
#include <vector>

#include "tovaline/checkpoint/shared_list.hpp"
#include "tovaline/core/json.hpp"
#include "tovaline/model/chat.hpp"

namespace tovaline::graph {

// The output's reserved member for the engine's own run information.
inline constexpr const char* RUN_INFO_MEMBER = "_tovaline";

// No comparison operators.
struct RunResult {
    json output;               // the final state as the engine serialised it
    // Lists of the final state shared with the store rather than copied (their
    // members of `output` hold null): a caller converts only what it reads.
    checkpoint::LentLists output_lists;
    bool interrupted = false;
    std::string interrupt_node;
    json interrupt_value;
    std::string checkpoint_id;
    std::vector<std::string> execution_trace;  // executed nodes, in order
    model::ChatCompletion::Usage usage;               // the whole run, subgraphs included

    // `output` with every value whole: the lent lists copied in.
    json whole_output() const;
    // The same in place, for the result's one owner.
    void copy_lists_in();

    // True only when output is {"_tovaline": {"max_steps_exhausted": true}}
    // (other members allowed); every other shape reads false. Never throws.
    bool max_steps_exhausted() const noexcept;
};

}  // namespace tovaline::graph
