#pragma once
// What a hook point hands the hook layer: the event's type ("tool.before_execution"),
// the run it belongs to, and its data. Predicates test it; input mappers build
// a hook's input from it. See docs/hooks.md for the data of each phase.

#include <string>

#include "tovaline/core/json.hpp"
#include "tovaline/hooks/hook_definition.hpp"

namespace tovaline::hooks {

struct RuntimeEvent {
    std::string type;
    std::string owner_scope;
    std::string run_id;
    json data;
};

// Whose event it is: the owner scope and run id of the run it belongs to
// (empty for an event of no run).
struct EventOwner {
    std::string owner_scope;
    std::string run_id;
};

// The event of `phase`, of `owner`, with `data`.
RuntimeEvent runtime_event(HookPhase phase, const EventOwner& owner, json data);

// Whether `predicate` (a validated one) holds for `event`.
bool matches(const HookPredicate& predicate, const RuntimeEvent& event);

// A hook's input: the value at the mapper's pointer (null when absent), the
// rendered template, or for a host mapper {"host_mapper_id": id, "data": data}.
json map_input(const HookInputMapper& mapper, const RuntimeEvent& event);

}  // namespace tovaline::hooks
