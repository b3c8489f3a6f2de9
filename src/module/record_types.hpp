#pragma once
// The Python class of a bound record, found once per record type. The binding
// library finds it by hashing the C++ type's name in its registry on every
// isinstance check and every cast, and a Python node's result is checked and
// taken on every call.

#include <pybind11/pybind11.h>

namespace tovaline::pybind {

// With the interpreter lock. A bound class lives as long as the process.
template <class Record>
PyTypeObject* bound_class() {
    static PyTypeObject* const type =
        reinterpret_cast<PyTypeObject*>(pybind11::detail::get_type_handle(typeid(Record), true).ptr());
    return type;
}

// The binding library's record of that class.
template <class Record>
pybind11::detail::type_info* bound_type_info() {
    static pybind11::detail::type_info* const info = pybind11::detail::get_type_info(typeid(Record));
    return info;
}

// isinstance(obj, <the class of Record>), as pybind11::isinstance<Record> answers it.
template <class Record>
bool is_record(pybind11::handle obj) {
    return PyObject_TypeCheck(obj.ptr(), bound_class<Record>()) != 0;
}

// The record of `object` when it is an instance of exactly Record's class with
// its record made; null for anything else.
template <class Record>
Record* exact_record(PyObject* object) {
    if (Py_TYPE(object) != bound_class<Record>()) return nullptr;
    auto* instance = reinterpret_cast<pybind11::detail::instance*>(object);
    return static_cast<Record*>(instance->get_value_and_holder(bound_type_info<Record>()).value_ptr());
}

// The record of `obj`, which is_record<Record> accepts. An instance of the class
// itself is read directly; a subclass's, or one whose record was never made,
// goes through the binding library's cast (and its error).
template <class Record>
Record& record_of(pybind11::handle obj) {
    if (Record* record = exact_record<Record>(obj.ptr())) return *record;
    return obj.cast<Record&>();
}

}  // namespace tovaline::pybind
