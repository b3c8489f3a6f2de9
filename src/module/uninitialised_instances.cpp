#include "module/uninitialised_instances.hpp"

#include <cstddef>

#include "module/package_classes.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

namespace {

// What the binding library calls where it would allocate the missing value.
void* refuse_missing_value(std::size_t) {
    throw py::type_error("this object was made without __init__ (by __new__ alone) and holds nothing: "
                         "create it by calling its class");
}

}  // namespace

void refuse_instances_made_without_init() {
    for_each_package_class([](py::detail::type_info& info) { info.operator_new = &refuse_missing_value; });
}

}  // namespace tovaline::pybind
