#pragma once
// The registration groups of the chat area, called by init_llm in this order.

#include <pybind11/pybind11.h>

namespace tovaline::pybind {

// ToolCall, ChatMessage, ChatTool, CompletionParams, ChatCompletion (+ Usage).
void bind_chat_records(pybind11::module_& m);

}  // namespace tovaline::pybind
