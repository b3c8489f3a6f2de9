// Written defensively: the program runs after this script and may replace any
// global or prototype method, so everything the builder uses is captured here
// first, and what the builder hands over is checked again by the compiler.
#include "graph_builder_script.hpp"

namespace tovaline::program {

// Evaluates to a function taking the global object that defines START, END, graph, define and
// entry as non-writable, non-configurable globals, then returns finish. finish gives the JSON of
// the defined graphs, the entry name and the count of builder calls. Every builder call counts
// against %MAX_OPERATIONS%, which must be a number for the script to parse. data() copies values
// as JSON: it refuses undefined, functions, non-finite numbers and non-plain objects, and stops at
// depth 100, which also ends cycles. define() refuses a second graph with the same name.
const char* const kGraphBuilderScript = R"js((function (global) {
  "use strict";
  const stringify = JSON.stringify, parse = JSON.parse, isArray = Array.isArray;
  const freeze = Object.freeze, defineProperty = Object.defineProperty, keys = Object.keys;
  const maxOperations = %MAX_OPERATIONS%;
  let operations = 0;
  const defined = [];
  let entryName = null;

  function operation() {
    operations += 1;
    if (operations > maxOperations)
      throw new RangeError("the program made more than " + maxOperations + " builder calls");
  }
  function text(value, what) {
    if (typeof value !== "string" || value.length === 0) throw new TypeError(what + " must be a non-empty string");
    return value;
  }
  function object(value, what) {
    if (value === null || typeof value !== "object" || isArray(value)) throw new TypeError(what + " must be an object");
    return value;
  }
  const getPrototypeOf = Object.getPrototypeOf, objectPrototype = Object.prototype, finite = Number.isFinite;
  const maxDepth = 100;
  // A copy of a JSON value (objects, arrays, strings, finite numbers, booleans,
  // null), made here so that later changes by the program do not reach the
  // definition. Anything else is refused, naming the call and where in the
  // value it sits, rather than changed the way JSON.stringify would change it.
  function data(value, what) {
    return copy(value, what, "", 0);
  }
  function copy(value, what, path, depth) {
    function refuse(description) {
      throw new TypeError(what + (path === "" ? "" : " at " + path) + " is " + description + ", which is not JSON");
    }
    if (value === null || typeof value === "boolean" || typeof value === "string") return value;
    if (typeof value === "number") {
      if (!finite(value)) refuse("" + value);
      return value;
    }
    if (value === undefined) refuse("undefined");
    if (typeof value === "function") refuse("a function");
    if (typeof value !== "object") refuse("a " + typeof value);
    if (depth >= maxDepth)
      throw new RangeError(what + " is nested deeper than " + maxDepth + " levels (or holds itself)");
    if (isArray(value)) {
      const out = [];
      const length = value.length;
      for (let i = 0; i < length; i++)
        defineProperty(out, i, {value: copy(value[i], what, path + "[" + i + "]", depth + 1), writable: true,
                                enumerable: true, configurable: true});
      return out;
    }
    const prototype = getPrototypeOf(value);
    if (prototype !== objectPrototype && prototype !== null) refuse("an object that is not a plain object");
    const out = {};
    for (const key of keys(value))
      defineProperty(out, key, {value: copy(value[key], what, path + "[" + stringify(key) + "]", depth + 1),
                                writable: true, enumerable: true, configurable: true});
    return out;
  }
  function call(method, name) {
    return method + "(" + stringify(name) + ")";
  }

  function GraphBuilder(name) {
    this._d = {schema_version: 1, name: name, channels: {}, nodes: {}, edges: []};
  }
  const methods = {
    channel(name, options) {
      operation();
      const channel = text(name, "channel name");
      const declaration = {};
      if (options !== undefined) {
        object(options, "channel options");
        if (options.reducer !== undefined) declaration.reducer = text(options.reducer, "reducer");
        if (options.default !== undefined) declaration.default = data(options.default, call("channel", channel) + " default");
      }
      this._d.channels[channel] = declaration;
      return this;
    },
    node(name, type, config, options) {
      operation();
      const node = text(name, "node name");
      const declaration = {type: text(type, "node type")};
      if (config !== undefined) declaration.config = data(config, call("node", node) + " config");
      if (options !== undefined && object(options, "node options").retry_policy !== undefined)
        declaration.retry_policy = data(object(options.retry_policy, "retry_policy"), call("node", node) + " retry_policy");
      this._d.nodes[node] = declaration;
      return this;
    },
    edge(from, to) {
      operation();
      this._d.edges.push({from: text(from, "edge source"), to: text(to, "edge target")});
      return this;
    },
    route(from, condition, routes) {
      operation();
      const source = text(from, "edge source");
      const table = data(object(routes, "routes"), call("route", source) + " routes");
      for (const key of keys(table)) text(table[key], "route target");
      this._d.edges.push({from: source, condition: text(condition, "condition"), routes: table});
      return this;
    },
    join(sources, to) {
      operation();
      if (!isArray(sources) || sources.length === 0) throw new TypeError("join sources must be a non-empty array");
      const from = [];
      for (const source of sources) from.push(text(source, "join source"));
      this._d.edges.push({from: from, to: text(to, "edge target")});
      return this;
    },
    interruptBefore(...nodes) {
      operation();
      this._d.interrupt_before = (this._d.interrupt_before || []).concat(nodes.map(n => text(n, "node name")));
      return this;
    },
    interruptAfter(...nodes) {
      operation();
      this._d.interrupt_after = (this._d.interrupt_after || []).concat(nodes.map(n => text(n, "node name")));
      return this;
    },
    retryPolicy(policy) {
      operation();
      this._d.retry_policy = data(object(policy, "retry policy"), "retryPolicy() policy");
      return this;
    },
    definition() {
      operation();
      return parse(stringify(this._d));
    },
  };
  for (const name of keys(methods)) defineProperty(GraphBuilder.prototype, name, {value: methods[name]});
  freeze(GraphBuilder.prototype);

  function constant(name, value) {
    defineProperty(global, name, {value: value, writable: false, enumerable: false, configurable: false});
  }
  constant("START", "__start__");
  constant("END", "__end__");
  constant("graph", function graph(name) {
    operation();
    return new GraphBuilder(text(name, "graph name"));
  });
  constant("define", function define(graph) {
    operation();
    const definition = graph instanceof GraphBuilder ? graph.definition() : data(object(graph, "graph"), "define() graph");
    const name = text(definition.name, "graph name");
    for (const existing of defined)
      if (existing.name === name) throw new Error("graph '" + name + "' is defined twice");
    defined.push({name: name, definition: definition});
    return name;
  });
  constant("entry", function entry(name) {
    operation();
    entryName = text(name, "entry name");
  });

  return function finish() {
    return stringify({definitions: defined, entry: entryName, operations: operations});
  };
}))js";

}  // namespace tovaline::program
