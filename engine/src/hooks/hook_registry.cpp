/*
 * Admits hook definitions after checking each against the target it names. The id must be unique,
 * the target must resolve to a contract with a tool, each required capability must be neither
 * withheld nor missing from the target, and the effect must not exceed the target's. Admitted
 * definitions are stored per phase in priority order.
 */
#include "tovaline/hooks/hook_registry.hpp"

#include <algorithm>
#include <stdexcept>

#include "tovaline/core/message_text.hpp"

namespace tovaline::hooks {

HookRegistry::HookRegistry(HookTargetResolver resolver, std::set<std::string> withheld_capabilities)
    : resolver_(std::move(resolver)), withheld_(std::move(withheld_capabilities)) {
    if (!resolver_) throw std::invalid_argument("hook registry: the target resolver is empty");
}

const HookRegistry::Admitted& HookRegistry::admit(HookDefinition definition) {
    const HookDefinitionData& data = definition.data();
    validate(data);
    const std::string where = "hook definition " + core::quote(data.definition_id);
    // Ids must be unique across all phases, not only within one.
    if (ids_.count(data.definition_id) != 0) throw std::invalid_argument(where + " is admitted already");
    std::optional<HookTargetContract> contract = resolver_(data.target_id);
    if (!contract || contract->tool == nullptr) {
        throw std::invalid_argument(where + ": there is no hook target " + core::quote(data.target_id));
    }
    for (const auto& capability : data.required_capabilities) {
        if (withheld_.count(capability) != 0) {
            throw std::invalid_argument(where + ": capability " + core::quote(capability) + " is withheld from hooks");
        }
        if (contract->capabilities.count(capability) == 0) {
            throw std::invalid_argument(where + ": target " + core::quote(data.target_id) + " does not hold capability " +
                                        core::quote(capability));
        }
    }
    // Effects are compared by their ordering.
    if (data.effect > contract->effect) {
        throw std::invalid_argument(where + ": its effect reaches further than target " + core::quote(data.target_id) + " may");
    }
    auto& phase = by_phase_[static_cast<std::size_t>(data.phase)];
    // After every definition of the same or a smaller priority: ties keep admission order.
    auto at = std::upper_bound(phase.begin(), phase.end(), data.priority,
                               [](std::uint32_t priority, const Admitted& a) { return priority < a.definition.data().priority; });
    // The id is recorded only after every check has passed, so a rejected definition can be
    // submitted again.
    ids_.insert(data.definition_id);
    return *phase.insert(at, Admitted{std::move(definition), std::move(*contract)});
}

}  // namespace tovaline::hooks
