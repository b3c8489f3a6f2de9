#pragma once
// The write vectors that Python sees as live list classes (ChannelWriteList,
// SendList), and through model/chat_lists.hpp the chat lists below them.
//
// Include this header in every binding file of this area or above that passes,
// returns or exposes one of the five vectors: it keeps them opaque (the bound list
// class, never a copied Python list) wherever pybind11's STL conversions are also
// in use, and names them in signatures (module/live_lists.hpp).

#include <pybind11/pybind11.h>

#include <vector>

#include "model/chat_lists.hpp"
#include "module/live_lists.hpp"
#include "tovaline/graph/channel_write.hpp"
#include "tovaline/graph/send.hpp"

TOVALINE_LIVE_LIST(std::vector<tovaline::graph::ChannelWrite>, "ChannelWriteList", "ChannelWrite")
TOVALINE_LIVE_LIST(std::vector<tovaline::graph::Send>, "SendList", "Send")
