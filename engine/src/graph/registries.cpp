// The reducer and condition registries and their built-in entries.
#include "tovaline/graph/registries.hpp"

#include <stdexcept>

#include "tovaline/core/message_text.hpp"
#include "tovaline/graph/run_context.hpp"

namespace tovaline::graph {

namespace {

// Any value of the route channel that is not a string, null included, yields the empty string
// instead of throwing.
std::string route_channel(const GraphState& state) {
    const json& route = state.value("route");
    return route.is_string() ? route.get<std::string>() : std::string();
}

}  // namespace

// Grows `current` in place: an unset (null) channel first becomes an empty list, a list `incoming`
// is spliced in element by element, and anything else is added as one element. With current [1],
// incoming [2,3] gives [1,2,3] and incoming 4 gives [1,4]. A channel holding any other non-list
// type throws, naming that type.
void append_in_place(json& current, const json& incoming) {
    if (current.is_null()) current = json::array();
    if (!current.is_array()) {
        throw std::runtime_error("reducer 'append': the channel holds a " + std::string(current.type_name()) +
                                 ", not a list");
    }
    if (incoming.is_array()) {
        current.insert(current.end(), incoming.begin(), incoming.end());
    } else {
        current.push_back(incoming);
    }
}

// Seeds the two built-in reducers, each tagged with its own kind so it can be told from a Custom
// one: overwrite drops the current value, append extends it.
ReducerRegistry::ReducerRegistry() {
    entries_.put("overwrite", std::make_shared<const Reducer>(Reducer{
                                  [](const json&, const json& incoming) { return incoming; },
                                  Reducer::Kind::Overwrite}));
    entries_.put("append", std::make_shared<const Reducer>(Reducer{
                               [](const json& current, const json& incoming) {
                                   // The current value is const, so append extends a copy and
                                   // returns it.
                                   json merged = current;
                                   append_in_place(merged, incoming);
                                   return merged;
                               },
                               Reducer::Kind::Append}));
}

// Built on the first call; C++ makes a function-local static's initialisation thread-safe.
ReducerRegistry& ReducerRegistry::instance() {
    static ReducerRegistry registry;
    return registry;
}

// Registered reducers are tagged Custom, unlike the two built-ins.
void ReducerRegistry::register_reducer(std::string name, ReducerFn fn) {
    entries_.put(std::move(name), std::make_shared<const Reducer>(Reducer{std::move(fn), Reducer::Kind::Custom}));
    // After the entry: a reader that sees the new generation finds the new entry.
    generation_.fetch_add(1, std::memory_order_release);
}

std::shared_ptr<const Reducer> ReducerRegistry::find(std::string_view name) const { return entries_.find(name); }

// Unlike find and contains, an unknown name throws, with the name quoted in the message.
ReducerFn ReducerRegistry::get(std::string_view name) const {
    auto entry = find(name);
    if (!entry) throw std::runtime_error("unknown reducer " + core::quote(name));
    return entry->fn;
}

bool ReducerRegistry::contains(std::string_view name) const { return find(name) != nullptr; }

std::vector<std::string> ReducerRegistry::names() const { return entries_.sorted_names(); }

// Seeds the one built-in condition, route_channel, with a spec naming the route channel it reads.
ConditionRegistry::ConditionRegistry() {
    entries_.put("route_channel",
                 std::make_shared<const Condition>(Condition{
                     route_channel, ConditionSpec{"the string value of the route channel", {}, {"route"}}}));
}

ConditionRegistry& ConditionRegistry::instance() {
    static ConditionRegistry registry;
    return registry;
}

// Unlike register_reducer, this bumps no generation counter, and the spec may be absent.
void ConditionRegistry::register_condition(std::string name, ConditionFn fn, std::optional<ConditionSpec> description) {
    entries_.put(std::move(name), std::make_shared<const Condition>(Condition{std::move(fn), std::move(description)}));
}

std::shared_ptr<const Condition> ConditionRegistry::find(std::string_view name) const { return entries_.find(name); }

ConditionFn ConditionRegistry::get(std::string_view name) const {
    auto entry = find(name);
    if (!entry) throw std::runtime_error("unknown condition " + core::quote(name));
    return entry->fn;
}

// Empty both for an unknown name and for a condition registered without a spec; unlike get, it
// never throws.
std::optional<ConditionSpec> ConditionRegistry::condition_spec(std::string_view name) const {
    auto entry = find(name);
    if (!entry) return std::nullopt;
    return entry->description;
}

bool ConditionRegistry::contains(std::string_view name) const { return find(name) != nullptr; }

std::vector<std::string> ConditionRegistry::names() const { return entries_.sorted_names(); }

}  // namespace tovaline::graph
