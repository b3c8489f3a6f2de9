#pragma once

#include <string>
#include <vector>

namespace tovaline::context {

// The artifacts a provider turn must include, whatever the budget: each must be
// one of the epoch's artifacts. Required skills are also listed as such in the
// turn's assembly receipt.
struct RuntimeContextRequirements {
    std::vector<std::string> required_artifact_ids;
    std::vector<std::string> required_skill_artifact_ids;
};

}  // namespace tovaline::context
