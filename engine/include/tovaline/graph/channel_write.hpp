#pragma once
// A node's write to one named state channel.

#include <cstdint>
#include <string>

#include "tovaline/core/json.hpp"
#include "tovaline/core/enum_table.hpp"

namespace tovaline::graph {

// No comparison operators on purpose: the Python list classes over vectors of
// these records must not grow equality-based members (count, remove, ==).
struct ChannelWrite {
    enum class Mode : std::int32_t {
        REDUCE = 0,     // feed the value through the channel's reducer
        OVERWRITE = 1,  // replace the value outright, ignoring the reducer
    };

    std::string channel;
    json value;
    Mode mode = Mode::REDUCE;
};

}  // namespace tovaline::graph

// The members' names, for canonical texts and the binding (core/enum_table.hpp).
namespace tovaline::core {

template <>
struct EnumTable<graph::ChannelWrite::Mode> {
    using enum graph::ChannelWrite::Mode;
    static constexpr std::string_view kEnum = "Mode";
    static constexpr std::array<EnumMember<graph::ChannelWrite::Mode>, 2> kMembers{{
        {"REDUCE", REDUCE},
        {"OVERWRITE", OVERWRITE},
    }};
};

}  // namespace tovaline::core
