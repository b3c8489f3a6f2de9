#pragma once
// The request of one provider turn as the runtime-context bindings hand it to
// the engine (the turn assembler, the controlled provider).

#include <functional>
#include <string>

#include "tovaline/context/completion_request.hpp"

namespace tovaline::pybind {

// The callback is kept only when streaming; otherwise it is dropped with the
// caller's copy and never called.
context::CompletionRequest make_completion_request(model::CompletionParams&& params, bool stream,
                                                   std::function<void(const std::string&)>&& on_chunk);

}  // namespace tovaline::pybind
