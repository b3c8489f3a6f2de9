#pragma once
// Streaming: which kinds of event a run emits, and one emitted event.

#include <cstdint>
#include <functional>
#include <string>

#include "tovaline/core/json.hpp"
#include "tovaline/core/enum_table.hpp"

namespace tovaline::graph {

// A set of flags. ALL has every bit set, so flags added later are included.
enum class StreamMode : std::uint8_t {
    EVENTS = 1,
    TOKENS = 2,
    VALUES = 4,
    UPDATES = 8,
    DEBUG = 16,
    ALL = 255,
};

constexpr StreamMode operator|(StreamMode a, StreamMode b) noexcept {
    return static_cast<StreamMode>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr StreamMode operator&(StreamMode a, StreamMode b) noexcept {
    return static_cast<StreamMode>(static_cast<std::uint8_t>(a) & static_cast<std::uint8_t>(b));
}
// Whether `mode` admits events of kind `flag`.
constexpr bool admits(StreamMode mode, StreamMode flag) noexcept {
    return (static_cast<std::uint8_t>(mode) & static_cast<std::uint8_t>(flag)) != 0;
}

// No comparison operators (see ChannelWrite).
struct GraphEvent {
    enum class Type : std::int32_t {
        NODE_START = 0,
        NODE_END = 1,
        LLM_TOKEN = 2,
        CHANNEL_WRITE = 3,
        INTERRUPT = 4,
        ERROR = 5,
    };

    Type type = Type::NODE_START;  // selects how `data` is read
    std::string node_name;
    json data;
};

// Where a run delivers its events; may be called from any engine thread.
using EventSink = std::function<void(const GraphEvent&)>;

// The two virtual nodes of every graph.
inline constexpr const char* START_NODE = "__start__";
inline constexpr const char* END_NODE = "__end__";

}  // namespace tovaline::graph

// The members' names, for canonical texts and the binding (core/enum_table.hpp).
namespace tovaline::core {

template <>
struct EnumTable<graph::StreamMode> {
    using enum graph::StreamMode;
    static constexpr std::string_view kEnum = "StreamMode";
    static constexpr bool kBitFlags = true;
    static constexpr std::array<EnumMember<graph::StreamMode>, 6> kMembers{{
        {"EVENTS", EVENTS},
        {"TOKENS", TOKENS},
        {"VALUES", VALUES},
        {"UPDATES", UPDATES},
        {"DEBUG", DEBUG},
        {"ALL", ALL},
    }};
};

template <>
struct EnumTable<graph::GraphEvent::Type> {
    using enum graph::GraphEvent::Type;
    static constexpr std::string_view kEnum = "Type";
    static constexpr std::array<EnumMember<graph::GraphEvent::Type>, 6> kMembers{{
        {"NODE_START", NODE_START},
        {"NODE_END", NODE_END},
        {"LLM_TOKEN", LLM_TOKEN},
        {"CHANNEL_WRITE", CHANNEL_WRITE},
        {"INTERRUPT", INTERRUPT},
        {"ERROR", ERROR},
    }};
};

}  // namespace tovaline::core
