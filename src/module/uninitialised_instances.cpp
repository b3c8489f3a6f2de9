#include "module/uninitialised_instances.hpp"

#include <cstddef>
#include <string_view>

namespace py = pybind11;
namespace detail = pybind11::detail;

namespace tovaline::pybind {

namespace {

// What the binding library calls where it would allocate the missing value.
void* refuse_missing_value(std::size_t) {
    throw py::type_error("this object was made without __init__ (by __new__ alone) and holds nothing: "
                         "create it by calling its class");
}

bool belongs_to_this_package(const detail::type_info* info) {
    const py::handle type(reinterpret_cast<PyObject*>(info->type));
    const py::object module = py::getattr(type, "__module__", py::none());
    return py::isinstance<py::str>(module) && std::string_view(module.cast<std::string_view>()).starts_with("tovaline_engine");
}

template <class TypeMap>
void refuse_in(const TypeMap& types) {
    for (const auto& [cpp_type, info] : types) {
        if (belongs_to_this_package(info)) info->operator_new = &refuse_missing_value;
    }
}

}  // namespace

void refuse_instances_made_without_init() {
    refuse_in(detail::get_internals().registered_types_cpp);
    refuse_in(detail::get_local_internals().registered_types_cpp);
}

}  // namespace tovaline::pybind
