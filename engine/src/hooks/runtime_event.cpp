/*
 * Builds runtime events from a phase and an owner, tests hook predicates against them, and maps an
 * event into a hook target's input. Predicates form trees: All, Any and Not combine child
 * predicates, while Equals and Exists read the event type, owner scope, run id or a JSON pointer
 * into the data.
 */
#include "tovaline/hooks/runtime_event.hpp"

#include <algorithm>

#include "event_paths.hpp"

namespace tovaline::hooks {

namespace {

// JSON equality that ignores the order of object members (the engine's objects
// keep insertion order, which a predicate's author cannot know).
bool same_value(const json& a, const json& b) {
    if (a.is_object() && b.is_object()) {
        // Comparing sizes first means that b cannot hold keys missing from a once every key of a
        // has matched.
        if (a.size() != b.size()) return false;
        for (const auto& [key, value] : a.items()) {
            auto other = b.find(key);
            if (other == b.end() || !same_value(value, *other)) return false;
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        // Arrays stay order-sensitive: only the members of objects may come in any order.
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same_value);
    }
    return a == b;
}

// The event part a test reads; null when a data pointer finds nothing.
const json* part(const HookPredicate& p, const RuntimeEvent& event, json& scratch) {
    // The named string fields are copied into scratch so that every case returns a pointer. A data
    // pointer points into the event itself.
    switch (p.field) {
        case RuntimeEventField::Type:
            scratch = event.type;
            return &scratch;
        case RuntimeEventField::OwnerScope:
            scratch = event.owner_scope;
            return &scratch;
        case RuntimeEventField::RunId:
            scratch = event.run_id;
            return &scratch;
        case RuntimeEventField::DataPointer:
            return find_at(event.data, p.pointer);
    }
    // An unknown field yields null, so Equals and Exists fail on it.
    return nullptr;
}

}  // namespace

RuntimeEvent runtime_event(HookPhase phase, const EventOwner& owner, json data) {
    return RuntimeEvent{std::string(event_type(phase)), owner.owner_scope, owner.run_id, std::move(data)};
}

bool matches(const HookPredicate& p, const RuntimeEvent& event) {
    const auto holds = [&event](const HookPredicate& child) { return matches(child, event); };
    json scratch;
    switch (p.kind) {
        case HookPredicateKind::True:
            return true;
        // Following std::all_of and std::any_of, All with no children is true and Any with no
        // children is false.
        case HookPredicateKind::All:
            return std::all_of(p.children.begin(), p.children.end(), holds);
        case HookPredicateKind::Any:
            return std::any_of(p.children.begin(), p.children.end(), holds);
        case HookPredicateKind::Not:
            // Not with no child is false; it negates only its first child.
            return !p.children.empty() && !matches(p.children.front(), event);
        case HookPredicateKind::Equals: {
            const json* found = part(p, event, scratch);
            return found != nullptr && same_value(*found, p.value);
        }
        case HookPredicateKind::Exists: {
            // The three named fields exist when they are not empty.
            const json* found = part(p, event, scratch);
            // Pointer identity tells a named field from data. An empty run_id does not exist, but
            // a data value of "" found by its pointer does.
            return found != nullptr && !(found == &scratch && scratch.get_ref<const std::string&>().empty());
        }
    }
    return false;
}

// A JsonPointer that finds nothing gives null. HostMapper hands over the mapper id together with
// the whole event data.
json map_input(const HookInputMapper& mapper, const RuntimeEvent& event) {
    switch (mapper.kind) {
        case HookInputMapperKind::JsonPointer: {
            const json* found = find_at(event.data, mapper.json_pointer);
            return found != nullptr ? *found : json();
        }
        case HookInputMapperKind::Template:
            return render_template(mapper.value_template, event);
        case HookInputMapperKind::HostMapper:
            return json{{"host_mapper_id", mapper.host_mapper_id}, {"data", event.data}};
    }
    // An unknown mapper kind gives null.
    return json();
}

}  // namespace tovaline::hooks
