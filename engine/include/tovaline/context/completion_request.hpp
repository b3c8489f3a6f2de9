#pragma once

#include <functional>
#include <string>

#include "tovaline/model/chat.hpp"

namespace tovaline::context {

// One provider turn as the runtime context hands it on: the parameters, whether
// the answer is streamed, and where streamed chunks go (empty unless streaming).
// Members are destroyed callback first, then parameters.
struct CompletionRequest {
    model::CompletionParams params;
    bool stream = false;
    std::function<void(const std::string&)> on_chunk;
};

}  // namespace tovaline::context
