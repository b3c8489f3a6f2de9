/*
 * Builds a CompletionRequest from params taken by move and the stream flag, and stores on_chunk
 * only when stream is true.
 */
#include "context/completion_requests.hpp"

namespace tovaline::pybind {

context::CompletionRequest make_completion_request(model::CompletionParams&& params, bool stream,
                                                   std::function<void(const std::string&)>&& on_chunk) {
    context::CompletionRequest request;
    request.params = std::move(params);
    request.stream = stream;
    if (stream) request.on_chunk = std::move(on_chunk);
    return request;
}

}  // namespace tovaline::pybind
