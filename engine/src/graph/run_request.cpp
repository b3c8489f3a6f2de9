/*
 * Builds a resume request bound to one checkpoint id and throws std::invalid_argument when that id
 * is empty.
 */
#include "tovaline/graph/run_request.hpp"

#include <stdexcept>

namespace tovaline::graph {

ResumeRequest ResumeRequest::exactly(std::string checkpoint_id, json value) {
    if (checkpoint_id.empty()) throw std::invalid_argument("resume_from: the checkpoint id is empty");
    return ResumeRequest{std::move(checkpoint_id), std::move(value)};
}

}  // namespace tovaline::graph
