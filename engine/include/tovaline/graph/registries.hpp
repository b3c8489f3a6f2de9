#pragma once
// Process-wide registries of the names a graph definition uses for its channel
// reducers and conditional-edge conditions. Both are safe to use from any
// thread; no registry lock is ever held while a reducer or condition runs.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovaline/graph/named_entries.hpp"
#include "tovaline/core/json.hpp"

namespace tovaline::graph {

class GraphState;

// Merges an incoming write into a channel's current value.
using ReducerFn = std::function<json(const json& current, const json& incoming)>;
// Picks the route of a conditional edge from the state after a step.
using ConditionFn = std::function<std::string(const GraphState& state)>;

// A registered reducer. `kind` lets the executor apply the built-ins in place
// instead of through a copy of the whole current value.
struct Reducer {
    enum class Kind { Custom, Overwrite, Append };
    ReducerFn fn;
    Kind kind = Kind::Custom;
};

// What a condition declares about itself (for tooling; optional).
struct ConditionSpec {
    std::string description;
    std::vector<std::string> routes;  // the keys it can return, when known
    std::vector<std::string> reads;   // the channels it reads, when known
};

struct Condition {
    ConditionFn fn;
    std::optional<ConditionSpec> description;
};

class ReducerRegistry {
public:
    static ReducerRegistry& instance();

    // Registering a name again replaces the earlier reducer for every later call.
    void register_reducer(std::string name, ReducerFn fn);

    // A copy of the reducer under `name`; std::runtime_error when there is none.
    ReducerFn get(std::string_view name) const;
    // The current entry, shared so a run may keep using it; null when absent.
    std::shared_ptr<const Reducer> find(std::string_view name) const;
    bool contains(std::string_view name) const;
    std::vector<std::string> names() const;
    // Moves on with every registration: what was found while it read the same
    // is still what find returns.
    std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }

private:
    ReducerRegistry();
    NamedEntries<Reducer> entries_;
    std::atomic<std::uint64_t> generation_{0};
};

class ConditionRegistry {
public:
    static ConditionRegistry& instance();

    void register_condition(std::string name, ConditionFn fn, std::optional<ConditionSpec> description = std::nullopt);

    // A copy of the condition under `name`; std::runtime_error when there is none.
    ConditionFn get(std::string_view name) const;
    std::shared_ptr<const Condition> find(std::string_view name) const;
    std::optional<ConditionSpec> condition_spec(std::string_view name) const;
    bool contains(std::string_view name) const;
    std::vector<std::string> names() const;

private:
    ConditionRegistry();
    NamedEntries<Condition> entries_;
};

// The built-in append merge, shared by the registry entry and the executor's
// in-place path so both agree: null counts as [], a list is concatenated, any
// other value is appended as one element.
void append_in_place(json& current, const json& incoming);

}  // namespace tovaline::graph
