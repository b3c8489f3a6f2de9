/*
 * Walks pybind11's registries of bound C++ types, the global one and the module-local one, and
 * hands to the visitor each type record whose Python class has a __module__ string starting with
 * "tovaline_engine".
 */
#include "module/package_classes.hpp"

#include <string_view>

namespace py = pybind11;
namespace detail = pybind11::detail;

namespace tovaline::pybind {

namespace {

bool belongs_to_this_package(const detail::type_info* info) {
    const py::handle type(reinterpret_cast<PyObject*>(info->type));
    const py::object module = py::getattr(type, "__module__", py::none());
    // A class without __module__, or with one that is not a str, counts as outside the package.
    return py::isinstance<py::str>(module) && std::string_view(module.cast<std::string_view>()).starts_with("tovaline_engine");
}

template <class TypeMap>
void visit_in(const TypeMap& types, const std::function<void(detail::type_info&)>& visit) {
    for (const auto& [cpp_type, info] : types) {
        if (belongs_to_this_package(info)) visit(*info);
    }
}

}  // namespace

void for_each_package_class(const std::function<void(detail::type_info&)>& visit) {
    visit_in(detail::get_internals().registered_types_cpp, visit);
    visit_in(detail::get_local_internals().registered_types_cpp, visit);
}

}  // namespace tovaline::pybind
