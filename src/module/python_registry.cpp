/*
 * Keeps an engine registry's Python callables in a dict attribute of the extension module: bind
 * creates the dict and the wiring function, add stores and then wires, and lookup reads the dict
 * afresh on every call.
 */
#include "module/python_registry.hpp"

#include <stdexcept>
#include <utility>

#include "module/imports.hpp"
#include "tovaline/core/message_text.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

void PythonRegistry::bind(py::module_& m, const char* argument, std::function<void(const std::string&)> wire,
                          const char* doc) const {
    m.attr(dict_name) = py::dict();
    m.def(wire_function, std::move(wire), py::arg(argument), doc);
}

void PythonRegistry::add(const py::module_& m, const std::string& name, const py::function& callable) const {
    py::dict entries(m.attr(dict_name));
    entries[py::str(name)] = callable;
    // Fetched from the module at call time, so a replaced wiring function is the one run; it comes
    // after the store, so the name is already in the dict when the engine is wired.
    m.attr(wire_function)(name);
}

py::function PythonRegistry::lookup(const std::string& name) const {
    // dict() of the attribute when Python replaced it with some other mapping.
    py::dict entries(extension_module().attr(dict_name));
    py::str key(name);
    if (!entries.contains(key)) {
        throw std::runtime_error(std::string("tovaline: ") + entry_kind + " " + core::quote(name) +
                                 " is registered with the C++ " +
                                 engine_registry + " but missing from the Python " + python_kind +
                                 " registry — did you call " + register_call + " from a different interpreter?");
    }
    return py::function(entries[key]);
}

}  // namespace tovaline::pybind
