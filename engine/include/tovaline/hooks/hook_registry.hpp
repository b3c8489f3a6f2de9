#pragma once
// The definitions a hook runtime knows, admitted one by one against the
// contracts of their targets and kept by phase in the order they run.

#include <array>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tovaline/hooks/hook_definition.hpp"
#include "tovaline/model/tool.hpp"

namespace tovaline::hooks {

// What a target may do: the tool that stands for it (not owned; it outlives the
// registry), the capabilities it holds and the widest effect it may have.
struct HookTargetContract {
    model::Tool* tool = nullptr;
    std::set<std::string> capabilities;
    ToolEffectClass effect = ToolEffectClass::Unknown;
};

// The contract of a target id; nothing for an unknown target. Called from any thread.
using HookTargetResolver = std::function<std::optional<HookTargetContract>(std::string_view target_id)>;

class HookRegistry {
public:
    struct Admitted {
        HookDefinition definition;
        HookTargetContract contract;
    };

    // `withheld_capabilities`: capabilities the host grants no hook, whatever
    // its target's contract says.
    HookRegistry(HookTargetResolver resolver, std::set<std::string> withheld_capabilities);

    // Validates the definition again (its data may have been edited since it was
    // created) and admits it. std::invalid_argument for invalid data, a
    // definition id admitted before, an unknown target, or a capability or
    // effect the target's contract does not cover. Not thread-safe: admit
    // everything before the registry is shared.
    const Admitted& admit(HookDefinition definition);

    // The definitions of a phase in the order they run: by priority (0 first),
    // then in the order they were admitted.
    const std::vector<Admitted>& at(HookPhase phase) const noexcept {
        return by_phase_[static_cast<std::size_t>(phase)];
    }

private:
    HookTargetResolver resolver_;
    std::set<std::string> withheld_;
    std::set<std::string> ids_;
    std::array<std::vector<Admitted>, kHookPhaseCount> by_phase_;
};

}  // namespace tovaline::hooks
