#pragma once
// The chat record vectors that Python sees as live list classes (ChatMessageList,
// ChatToolList, ToolCallList).
//
// Include this header in every binding file that passes, returns or exposes one
// of these vectors: it keeps them opaque (the bound list class, never a copied
// Python list) wherever pybind11's STL conversions are also in use, and names
// them in signatures (module/live_lists.hpp).

#include <pybind11/pybind11.h>

#include <vector>

#include "module/list_types.hpp"
#include "module/live_lists.hpp"
#include "tovaline/model/chat.hpp"

TOVALINE_LIVE_LIST(std::vector<tovaline::model::ChatMessage>, "ChatMessageList", "ChatMessage")
TOVALINE_LIVE_LIST(std::vector<tovaline::model::ChatTool>, "ChatToolList", "ChatTool")
TOVALINE_LIVE_LIST(std::vector<tovaline::model::ToolCall>, "ToolCallList", "ToolCall")
