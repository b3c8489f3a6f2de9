#pragma once
// The registration groups of the model area, called by init_model in this order.

#include <pybind11/pybind11.h>

namespace tovaline::pybind {

// ChatMessageList, ChatToolList, ToolCallList.
void bind_chat_lists(pybind11::module_& m);
// ToolCall, ChatMessage, ChatTool, CompletionParams, ChatCompletion (+ Usage).
void bind_chat_records(pybind11::module_& m);
// Provider (trampoline PyProvider) with complete / complete_stream / get_name.
void bind_providers(pybind11::module_& m);
// _CallbackThreadProvider.
void bind_callback_thread_provider(pybind11::module_& m);
// Tool (opaque).
void bind_tool(pybind11::module_& m);
// RateLimitedProvider.
void bind_rate_limited_provider(pybind11::module_& m);

}  // namespace tovaline::pybind
