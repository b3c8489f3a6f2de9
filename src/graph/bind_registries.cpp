// Python reducers and conditions: the callables stay in the module's
// _python_reducers / _python_conditions dicts (python_registry.hpp); the engine
// registries hold bridges that look them up by name on every call.
#include "graph/bind_engine.hpp"
#include "graph/call_views.hpp"
#include "module/caller_interrupts.hpp"
#include "module/convert.hpp"
#include "module/python_lock.hpp"
#include "module/python_registry.hpp"
#include "module/thread_parking.hpp"
#include "tovaline/graph/registries.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

using graph::ConditionRegistry;
using graph::ReducerRegistry;

namespace {

// The first name is the module dict that holds the Python reducers; the bridges look callables up
// there by name.
constexpr PythonRegistry PYTHON_REDUCERS{"_python_reducers", "_register_python_reducer_internal", "reducer", "reducer",
                                         "ReducerRegistry", "register_reducer"};
constexpr PythonRegistry PYTHON_CONDITIONS{"_python_conditions", "_register_python_condition_internal", "condition",
                                           "condition", "ConditionRegistry", "register_condition"};

// Holds only the name, so the registered callable can be replaced by a later add under the same
// name without touching the C++ registry again.
struct PythonReducerBridge {
    std::string name;

    json operator()(const json& current, const json& incoming) const {
        // The lock spans the lookup, both JSON conversions and the call, since all of them handle
        // Python objects.
        PythonLock gil;
        // The lookup happens on every merge, so the current entry in the dict is always the one
        // used.
        py::function reducer = PYTHON_REDUCERS.lookup(name);
        // Both JSON values are converted to Python objects, the reducer is called with them, and
        // its return value is converted back to JSON.
        return calling_python(
            [&] { return py_to_json(call_or_park(reducer, json_to_py(current), json_to_py(incoming))); });
    }
};

struct PythonConditionBridge {
    std::string name;

    // Same lookup-per-call pattern as the reducer bridge; the condition's return value is cast to
    // std::string, so a non-string return fails that cast.
    std::string operator()(const graph::GraphState& state) const {
        PythonLock gil;
        py::function condition = PYTHON_CONDITIONS.lookup(name);
        // Gives this call a scope that the GraphState wrapper shares, so the same require_open
        // checks apply to the state a condition receives.
        OpenCallScope call;
        return calling_python(
            [&] { return call_or_park(condition, wrap_graph_state(state, call.scope())).cast<std::string>(); });
    }
};

}  // namespace

void bind_registries(py::module_& m) {
    // The registration callback installs a bridge under the name in the C++ singleton, replacing
    // whatever that slot held.
    PYTHON_REDUCERS.bind(
        m, "name",
        [](const std::string& name) { ReducerRegistry::instance().register_reducer(name, PythonReducerBridge{name}); },
        "Internal: wires the C++ ReducerRegistry slot for `name` to the Python callable in `_python_reducers[name]`. "
        "Called by ReducerRegistry.register_reducer.");
    PYTHON_CONDITIONS.bind(
        m, "name",
        [](const std::string& name) { ConditionRegistry::instance().register_condition(name, PythonConditionBridge{name}); },
        "Internal: wires the C++ ConditionRegistry slot for `name` to the Python callable in `_python_conditions[name]`. "
        "Called by ConditionRegistry.register_condition.");

    // A module handle copied into the static methods below, so add can reach this module's dicts
    // when they are called later.
    py::module_ module = m;
    // nodelete means Python never destroys the singleton; instance() hands back a plain reference
    // to it.
    py::class_<ReducerRegistry, std::unique_ptr<ReducerRegistry, py::nodelete>>(
        m, "ReducerRegistry",
        "Singleton registry mapping reducer names to merge functions. Built-in reducers: \"overwrite\", \"append\". Use "
        "register_reducer() to add custom Python reducers; the callable is invoked as `fn(current, incoming) -> merged` "
        "where current/incoming are Python objects (dict / list / scalar) decoded from the channel JSON.")
        .def_static(
            "register_reducer",
            [module](const std::string& name, const py::function& reducer) {
                // Stores the callable in the module dict under the name; the bridge picks it up on
                // its next lookup.
                PYTHON_REDUCERS.add(module, name, reducer);
            },
            py::arg("name"), py::arg("reducer"),
            "Register a Python callable as a reducer. The callable is invoked as `reducer(current, incoming)` — both are "
            "decoded from JSON into Python objects — and must return a JSON-serialisable result. Re-registering an "
            "existing name replaces the previous reducer.\n\nExample::\n\n    def sum_reducer(current, incoming):\n"
            "        return (current or 0) + incoming\n\n    tv.ReducerRegistry.register_reducer(\"sum\", sum_reducer)\n\n"
            "    # Now `\"reducer\": \"sum\"` works in your channels.")
        .def_static(
            "instance", []() { return &ReducerRegistry::instance(); }, py::return_value_policy::reference,
            "Return the singleton ReducerRegistry instance.");

    // Conditions follow the same pattern: the callable is kept in the dict and bridged into the
    // C++ singleton by name.
    py::class_<ConditionRegistry, std::unique_ptr<ConditionRegistry, py::nodelete>>(
        m, "ConditionRegistry",
        "Singleton registry mapping conditional-edge condition names to predicate functions. Built-in conditions: "
        "\"has_tool_calls\", \"route_channel\". Use register_condition() to add custom Python conditions; the callable "
        "is invoked as `fn(state) -> str` and must return one of the keys in the conditional edge's `routes` map.")
        .def_static(
            "register_condition",
            [module](const std::string& name, const py::function& condition) {
                // Adding a condition under an existing name replaces the callable used by later
                // lookups.
                PYTHON_CONDITIONS.add(module, name, condition);
            },
            py::arg("name"), py::arg("condition"),
            "Register a Python callable as a condition. The callable is invoked as `condition(state)` where state is a "
            "GraphState wrapper (use state.get(channel) / state.get_messages() to inspect). Must return a string key "
            "matching one of the routes in the conditional edge.\n\nExample::\n\n    def is_long(state):\n"
            "        msgs = state.get(\"messages\") or []\n        return \"long\" if len(msgs) > 10 else \"short\"\n\n"
            "    tv.ConditionRegistry.register_condition(\"is_long\", is_long)")
        .def_static(
            "instance", []() { return &ConditionRegistry::instance(); }, py::return_value_policy::reference,
            "Return the singleton ConditionRegistry instance.");
}

}  // namespace tovaline::pybind
