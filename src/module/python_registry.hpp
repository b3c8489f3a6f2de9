#pragma once
// The Python side of an engine registry of named callables (node factories,
// reducers, conditions). The callables live in a dict attribute of the extension
// module; the engine registry holds, per name, a bridge that looks the callable up
// in that dict on every call, so re-registering a name (or replacing the dict
// entry) takes effect for graphs compiled before.

#include <pybind11/pybind11.h>

#include <functional>
#include <string>

namespace tovaline::pybind {

struct PythonRegistry {
    const char* dict_name;        // module attribute holding the callables, e.g. "_python_reducers"
    const char* wire_function;    // module function that wires one name into the engine registry
    const char* entry_kind;       // what a name denotes, in error texts: "reducer", "node type"
    const char* python_kind;      // what the dict holds, in error texts: "reducer", "factory"
    const char* engine_registry;  // the engine registry's class name, e.g. "ReducerRegistry"
    const char* register_call;    // the public registration method, e.g. "register_reducer"

    // Creates the (empty) dict on `m` and defines the wiring function, which takes
    // the name as `argument` and hands it to `wire`.
    void bind(pybind11::module_& m, const char* argument, std::function<void(const std::string&)> wire,
              const char* doc) const;

    // Stores `callable` under `name`, then wires the name through the module's
    // (replaceable) wiring function.
    void add(const pybind11::module_& m, const std::string& name, const pybind11::function& callable) const;

    // The callable registered under `name`, looked up now; a runtime error when
    // the dict has no such entry. Needs the interpreter lock.
    pybind11::function lookup(const std::string& name) const;
};

}  // namespace tovaline::pybind
