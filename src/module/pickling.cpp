/*
 * Gives every package class a __reduce__ and a __reduce_ex__ that both return the protocol-2
 * reduction: copyreg.__newobj__ with the class, plus the object's __getstate__() result. A class
 * lacking __setstate__ raises TypeError only when one of its objects is pickled or copied.
 */
#include "module/pickling.hpp"

#include <string>

#include "module/package_classes.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

namespace {

// What protocol 2 makes of `self`: rebuilt by copyreg.__newobj__ from the class
// and given its state back through __setstate__.
py::tuple reduction(const py::object& self) {
    const py::handle cls = py::type::handle_of(self);
    // hasattr follows the class's MRO, so an inherited __setstate__ counts.
    if (!py::hasattr(cls, "__setstate__"))
        throw py::type_error("cannot pickle '" + std::string(Py_TYPE(self.ptr())->tp_name) + "' object");
    const py::object newobj = py::module_::import("copyreg").attr("__newobj__");
    return py::make_tuple(newobj, py::make_tuple(cls), self.attr("__getstate__")());
}

void reduce_through_state(py::detail::type_info& info) {
    const py::handle cls(reinterpret_cast<PyObject*>(info.type));
    py::setattr(cls, "__reduce__",
                py::cpp_function([](const py::object& self) { return reduction(self); }, py::name("__reduce__"),
                                 py::is_method(cls)));
    // The protocol is accepted only to match pickle's call and is never read, so every protocol
    // gets the same tuple.
    py::setattr(cls, "__reduce_ex__",
                py::cpp_function([](const py::object& self, const py::object& /*protocol*/) { return reduction(self); },
                                 py::name("__reduce_ex__"), py::is_method(cls), py::arg("protocol")));
}

}  // namespace

void reduce_every_class_through_its_state() { for_each_package_class(&reduce_through_state); }

}  // namespace tovaline::pybind
