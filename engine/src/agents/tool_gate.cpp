/*
 * Builds ToolDecision values through three factories, each setting the kind and moving in only the
 * fields that kind uses, so every other field keeps its default.
 */
#include "tovaline/agents/tool_gate.hpp"

#include <utility>

namespace tovaline::agents {

ToolDecision ToolDecision::allow(std::optional<json> args) {
    ToolDecision decision;
    decision.kind = Kind::Allow;
    decision.args = std::move(args);
    return decision;
}

ToolDecision ToolDecision::deny(std::string reason) {
    ToolDecision decision;
    decision.kind = Kind::Deny;
    decision.reason = std::move(reason);
    return decision;
}

// Unlike deny, an interrupt carries both a reason and an optional payload.
ToolDecision ToolDecision::interrupt(std::string reason, std::optional<json> payload) {
    ToolDecision decision;
    decision.kind = Kind::Interrupt;
    decision.reason = std::move(reason);
    decision.payload = std::move(payload);
    return decision;
}

}  // namespace tovaline::agents
