// JSON Schema (Draft 2020-12) of the graph definition language, built from the
// registries as they are at the moment of the call.
#include "tovaline/graph/compiler.hpp"
#include "tovaline/graph/node_factory.hpp"
#include "tovaline/graph/registries.hpp"

namespace tovaline::graph {

namespace {

// Members named x-upgraded-* are annotations, allowed in every object (docs/dsl.md section 4).
json annotations() { return json{{"^x-upgraded-", json::object()}}; }

// Wraps the names in a schema that accepts only those strings, in the order the registry's names()
// returns them.
json enum_of(const std::vector<std::string>& names) {
    json values = json::array();
    for (const auto& name : names) values.push_back(name);
    return json{{"enum", std::move(values)}};
}

// Schema for a list of names: any number of strings, the empty list included.
json names_list() { return json{{"type", "array"}, {"items", {{"type", "string"}}}}; }

// Retry policy schema shared by the graph and by each node through "#/$defs/retry_policy";
// additionalProperties false rejects misspelt members, while "x-upgraded-*" annotations still
// pass.
json retry_policy_schema() {
    // A null member keeps its default.
    json nonneg_int = or_null({{"type", "integer"}, {"minimum", 0}, {"maximum", 2147483647}});
    // The 2147483647 cap on nonneg_int keeps every count and delay within a signed 32-bit integer;
    // nonneg_number has no upper bound.
    json nonneg_number = or_null({{"type", "number"}, {"minimum", 0}});
    // jitter_pct is not passed through or_null, so unlike its siblings a null jitter fails
    // validation; it must be a number from 0 to 1.
    return json{{"type", "object"},
                {"additionalProperties", false},
                {"patternProperties", annotations()},
                {"properties",
                 {{"max_retries", nonneg_int},
                  {"initial_delay_ms", nonneg_int},
                  {"backoff_multiplier", nonneg_number},
                  {"max_delay_ms", nonneg_int},
                  {"jitter_pct", {{"type", "number"}, {"minimum", 0}, {"maximum", 1}}}}}};
}

}  // namespace

// Makes a schema also accept null. A string "type" widens in place, so
// {"type":"integer","minimum":0} becomes {"type":["integer","null"],"minimum":0}; under JSON
// Schema, minimum never applies to null.
json or_null(json schema) {
    const json& type = member(schema, "type");
    if (type.is_string()) {
        schema["type"] = json::array({type, "null"});
        return schema;
    }
    // A schema without a string "type" (a const, or a type that is already a list) is kept whole
    // as one branch of an anyOf beside a null branch, so {"const":V} becomes
    // {"anyOf":[{"const":V},{"type":"null"}]}.
    return json{{"anyOf", json::array({std::move(schema), json{{"type", "null"}}})}};
}

// Builds the schema from the registries as they are now, so a type or reducer registered later
// appears only in later calls.
json NodeFactory::export_schema() const {
    json node_variants = json::array();
    // One node variant per registered type. Its "type" member is pinned by const, so the oneOf
    // under $defs/node matches the one variant for that type, and that variant's config schema
    // applies.
    for (const auto& type : type_names()) {
        json config = config_schema(type);
        json properties = {{"type", {{"const", type}}}, {"retry_policy", {{"$ref", "#/$defs/retry_policy"}}}};
        // A type that declares no config schema (one registered from Python) takes any config, as compile does.
        properties["config"] = config.is_null() ? json::object() : std::move(config);
        node_variants.push_back(json{{"type", "object"},
                                     {"additionalProperties", false},
                                     {"patternProperties", annotations()},
                                     {"required", json::array({"type"})},
                                     {"properties", std::move(properties)}});
    }
    // A node name must be non-empty and may not be START_NODE or END_NODE, which the schema uses
    // as edge endpoints only.
    json node_name = {{"type", "string"}, {"minLength", 1}, {"not", {{"enum", {START_NODE, END_NODE}}}}};
    // Plain and barrier edges differ only in "from": one string or a list of names. A value can be
    // only one of these, so oneOf never matches both.
    json plain_edge = {{"type", "object"},
                       {"additionalProperties", false},
                       {"patternProperties", annotations()},
                       {"required", {"from", "to"}},
                       {"properties", {{"from", {{"type", "string"}}}, {"to", {{"type", "string"}}}}}};
    json barrier_edge = {{"type", "object"},
                         {"additionalProperties", false},
                         {"patternProperties", annotations()},
                         {"required", {"from", "to"}},
                         {"properties", {{"from", names_list()}, {"to", {{"type", "string"}}}}}};
    // A plain edge fails this variant because it lacks "condition" and "routes", and a conditional
    // edge fails the plain one through additionalProperties false. Each edge therefore matches
    // exactly one oneOf branch.
    json conditional_edge = {
        {"type", "object"},
        {"additionalProperties", false},
        {"patternProperties", annotations()},
        {"required", {"from", "condition", "routes"}},
        {"properties",
         {{"from", {{"type", "string"}}},
          {"condition", enum_of(ConditionRegistry::instance().names())},
          {"routes", {{"type", "object"}, {"additionalProperties", {{"type", "string"}}}}}}}};
    // A null declaration is a channel with the defaults.
    json channel = or_null({{"type", "object"},
                            {"additionalProperties", false},
                            {"patternProperties", annotations()},
                            {"properties", {{"reducer", enum_of(ReducerRegistry::instance().names())}, {"default", json::object()}}}});
    // Only "nodes" is required; channel names must be non-empty, must not start with "__" and must
    // not equal "_tovaline".
    return json{
        {"$schema", "https://json-schema.org/draft/2020-12/schema"},
        {"$id", "tovaline:graph-definition:1"},
        {"title", "tovaline graph definition"},
        {"type", "object"},
        {"additionalProperties", false},
        {"patternProperties", annotations()},
        {"required", json::array({"nodes"})},
        // Null stands for an absent member wherever the compiler reads it so.
        {"properties",
         {{"schema_version", or_null({{"const", GRAPH_SCHEMA_VERSION}})},
          {"name", {{"type", "string"}}},
          {"channels",
           or_null({{"type", "object"},
                    {"propertyNames", {{"minLength", 1}, {"not", {{"anyOf", {{{"pattern", "^__"}}, {{"const", "_tovaline"}}}}}}}},
                    {"additionalProperties", {{"$ref", "#/$defs/channel"}}}})},
          {"nodes",
           {{"type", "object"}, {"propertyNames", node_name}, {"additionalProperties", {{"$ref", "#/$defs/node"}}}}},
          {"edges", or_null({{"type", "array"}, {"items", {{"$ref", "#/$defs/edge"}}}})},
          {"interrupt_before", or_null(names_list())},
          {"interrupt_after", or_null(names_list())},
          {"retry_policy", {{"$ref", "#/$defs/retry_policy"}}}}},
        {"$defs",
         {{"channel", std::move(channel)},
          {"node", {{"oneOf", std::move(node_variants)}}},
          {"edge", {{"oneOf", {plain_edge, barrier_edge, conditional_edge}}}},
          {"retry_policy", retry_policy_schema()}}}};
}

}  // namespace tovaline::graph
