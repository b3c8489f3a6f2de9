#pragma once
// The tool gate: a host's verdict on each tool call before it runs.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "tovaline/core/json.hpp"
#include "tovaline/core/enum_table.hpp"

namespace tovaline::model {
struct ToolCall;
}  // namespace tovaline::model

namespace tovaline::agents {

// What a gate is told about the run it is gating. No comparison operators.
struct ToolGateContext {
    // The human's answer from a resume; absent until someone has answered, which
    // is how a gate tells "not asked yet" from "the answer was no".
    std::optional<json> resume_value;
    std::string thread_id;
    std::int32_t step = 0;
};

// A gate's verdict on one tool call. No comparison operators.
struct ToolDecision {
    enum class Kind : std::int32_t {
        Allow = 0,      // run the tool, optionally with rewritten arguments
        Deny = 1,       // do not run it; the reason goes back to the model
        Interrupt = 2,  // do not run it; pause the run and ask a human
    };

    Kind kind = Kind::Allow;
    // Rewritten arguments (Allow only). May carry injected credentials: never
    // log or display them.
    std::optional<json> args;
    std::string reason;            // Deny and Interrupt
    std::optional<json> payload;   // what an Interrupt shows the human

    static ToolDecision allow(std::optional<json> args = std::nullopt);
    static ToolDecision deny(std::string reason);
    static ToolDecision interrupt(std::string reason, std::optional<json> payload = std::nullopt);
};

// The gate as an engine holds it; empty means no gate. Called with its own
// copies of the call and the context, on the engine thread evaluating a batch.
using ToolGate = std::function<asio::awaitable<ToolDecision>(model::ToolCall, ToolGateContext)>;

}  // namespace tovaline::agents

// The members' names, for canonical texts and the binding (core/enum_table.hpp).
namespace tovaline::core {

template <>
struct EnumTable<agents::ToolDecision::Kind> {
    using enum agents::ToolDecision::Kind;
    static constexpr std::string_view kEnum = "Kind";
    static constexpr std::array<EnumMember<agents::ToolDecision::Kind>, 3> kMembers{{
        {"Allow", Allow},
        {"Deny", Deny},
        {"Interrupt", Interrupt},
    }};
};

}  // namespace tovaline::core
