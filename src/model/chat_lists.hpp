#pragma once
// The chat record vectors that Python sees as live list classes (ChatMessageList,
// ChatToolList, ToolCallList).
//
// Include this header in every binding file that passes, returns or exposes one
// of these vectors: it keeps them opaque (the bound list class, never a copied
// Python list) wherever pybind11's STL conversions are also in use.

#include <pybind11/pybind11.h>

#include <vector>

#include "module/list_types.hpp"
#include "tovaline/model/chat.hpp"

PYBIND11_MAKE_OPAQUE(std::vector<tovaline::model::ChatMessage>)
PYBIND11_MAKE_OPAQUE(std::vector<tovaline::model::ChatTool>)
PYBIND11_MAKE_OPAQUE(std::vector<tovaline::model::ToolCall>)
