// The vocabulary of JavaScript programs: a program is one script that runs
// once, when it is compiled, and builds graph definitions of the definition
// language (docs/dsl.md) with the graph builder; with `define` and `entry` it
// hands them over to be sealed into its bundle. docs/programs.md explains each
// entry; the compiler installs exactly these names and refuses the rest.
#include "tovaline/program/authoring_manifest.hpp"

namespace tovaline::program {
namespace {

// Lists each builder method with its parameters, the definition member it writes and its return
// type. Every method except definition() returns GraphBuilder, so calls chain as
// graph("g").node(...).edge(...). The START and END constants give the node names an edge uses to
// enter and leave a graph, and the listed built-in reducers are available whatever the registry
// holds.
constexpr const char* kManifest = R"json({
  "format": "tovaline-javascript-authoring/1",
  "source_kind": "JavaScript",
  "language": {
    "form": "script",
    "runs": "once, at compile time",
    "values": "JSON: objects, arrays, strings, finite numbers, booleans and null",
    "unavailable": ["import", "export", "import()", "require", "std", "os", "fetch", "XMLHttpRequest",
                    "WebSocket", "setTimeout", "setInterval", "Date", "Math.random"]
  },
  "definition_language": {"schema_version": 1},
  "constants": {"START": "__start__", "END": "__end__"},
  "graph_builder": {
    "create": {
      "call": "graph(name)",
      "parameters": [{"name": "name", "type": "string"}],
      "writes": "name",
      "returns": "GraphBuilder"
    },
    "methods": [
      {"call": "channel(name, options)",
       "parameters": [{"name": "name", "type": "string"},
                      {"name": "options", "type": "object", "optional": true,
                       "members": {"reducer": "string", "default": "value"}}],
       "writes": "channels[name]",
       "returns": "GraphBuilder"},
      {"call": "node(name, type, config, options)",
       "parameters": [{"name": "name", "type": "string"},
                      {"name": "type", "type": "string"},
                      {"name": "config", "type": "value", "optional": true},
                      {"name": "options", "type": "object", "optional": true,
                       "members": {"retry_policy": "object"}}],
       "writes": "nodes[name]",
       "returns": "GraphBuilder"},
      {"call": "edge(from, to)",
       "parameters": [{"name": "from", "type": "string"}, {"name": "to", "type": "string"}],
       "writes": "edges[] {from, to}",
       "returns": "GraphBuilder"},
      {"call": "route(from, condition, routes)",
       "parameters": [{"name": "from", "type": "string"},
                      {"name": "condition", "type": "string"},
                      {"name": "routes", "type": "object", "members": {"*": "string"}}],
       "writes": "edges[] {from, condition, routes}",
       "returns": "GraphBuilder"},
      {"call": "join(sources, to)",
       "parameters": [{"name": "sources", "type": "array", "items": "string"},
                      {"name": "to", "type": "string"}],
       "writes": "edges[] {from: sources, to}",
       "returns": "GraphBuilder"},
      {"call": "interruptBefore(...nodes)",
       "parameters": [{"name": "nodes", "type": "string", "rest": true}],
       "writes": "interrupt_before",
       "returns": "GraphBuilder"},
      {"call": "interruptAfter(...nodes)",
       "parameters": [{"name": "nodes", "type": "string", "rest": true}],
       "writes": "interrupt_after",
       "returns": "GraphBuilder"},
      {"call": "retryPolicy(policy)",
       "parameters": [{"name": "policy", "type": "object",
                       "members": {"max_retries": "integer", "initial_delay_ms": "integer",
                                   "backoff_multiplier": "number", "max_delay_ms": "integer",
                                   "jitter_pct": "number"}}],
       "writes": "retry_policy",
       "returns": "GraphBuilder"},
      {"call": "definition()",
       "parameters": [],
       "returns": "definition"}
    ]
  },
  "commands": [
    {"call": "define(graph)",
     "parameters": [{"name": "graph", "type": "GraphBuilder or definition"}],
     "effect": "seals the graph's definition into the bundle under the graph's name; a name is defined once",
     "returns": "string"},
    {"call": "entry(name)",
     "parameters": [{"name": "name", "type": "string"}],
     "effect": "names the defined graph that a run starts from; without it, the first one defined",
     "returns": "undefined"}
  ],
  "registry": {
    "node_types": "the nodes of the registry snapshot the program is compiled against",
    "reducers": "the reducers of the registry snapshot, and the built-in reducers",
    "builtin_reducers": ["append", "overwrite"],
    "conditions": "the conditions of the registry snapshot"
  }
})json";

}  // namespace

// Parses the literal again on each call, so every caller gets its own value and may change it
// without affecting later calls.
json javascript_authoring_capability_manifest() { return json::parse(kManifest); }

}  // namespace tovaline::program
