#pragma once
// Every class this package registers, for the guards that apply to all of them
// alike (objects made without __init__, pickling).

#include <pybind11/pybind11.h>

#include <functional>

namespace tovaline::pybind {

// Calls `visit` with the type record of every class registered so far whose
// module lies in this package (module-local classes included).
void for_each_package_class(const std::function<void(pybind11::detail::type_info&)>& visit);

}  // namespace tovaline::pybind
