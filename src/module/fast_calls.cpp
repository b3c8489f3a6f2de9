/*
 * Runs a body and turns whatever it threw into the pending Python error. It makes and frees
 * objects of a bound class without the binding library's instance registry, laying out a
 * simple-layout object as the library's allocator would, so its general deallocator can still take
 * any object this code does not handle. It also swaps a function the library bound for a raw
 * method descriptor that keeps that function's text.
 */
#include "module/fast_calls.hpp"

#include <cstring>
#include <exception>
#include <string>

#include "module/thread_parking.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

bool translating_failures(void (*body)(void*), void* state) {
    const std::exception_ptr failure = run_catching_all_but_forced_unwind(body, state, [] {});
    if (!failure) return true;
    try {
        std::rethrow_exception(failure);
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    return false;
}

namespace detail {

PyObject* new_instance(PyTypeObject* cls, bool simple_layout) {
    // A layout that is not simple (several bound bases, or a holder too large to sit beside the
    // value) is left to the library's allocator, which consults its type registry.
    if (!simple_layout) return py::detail::make_new_instance(cls);
    PyObject* made = cls->tp_alloc(cls, 0);
    if (made == nullptr) return nullptr;
    // As the library's instance::allocate_layout leaves an object of a simple layout.
    auto* instance = reinterpret_cast<py::detail::instance*>(made);
    instance->simple_layout = true;
    instance->simple_value_holder[0] = nullptr;
    instance->simple_holder_constructed = false;
    instance->simple_instance_registered = false;
    instance->owned = true;
    return made;
}

bool has_simple_layout(PyTypeObject* cls, const py::detail::type_info* info) {
    return py::detail::all_type_info(cls).size() == 1 &&
           info->holder_size_in_ptrs <= py::detail::instance_simple_holder_in_ptrs();
}

void free_outside_registry(PyObject* self, PyTypeObject* cls, py::detail::type_info* info, destructor general,
                           void (*release)(void* record) noexcept) {
    auto* instance = reinterpret_cast<py::detail::instance*>(self);
    // A subclass's object, a non-simple layout or one with objects kept alive with it needs the
    // library's full path.
    if (Py_TYPE(self) != cls || !instance->simple_layout || instance->has_patients) return general(self);
    py::detail::value_and_holder slot = instance->get_value_and_holder(info);
    if (slot.instance_registered()) return general(self);
    // What the library's general path destroys of an unregistered record.
    const bool made = slot.value_ptr() != nullptr ? instance->owned || slot.holder_constructed() : slot.holder_constructed();
    if (made) {
        if (release != nullptr) release(slot.value_ptr());
        info->dealloc(slot);
    }
    if (instance->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    cls->tp_free(self);
    Py_DECREF(cls);  // a heap type: each of its objects holds a reference to it
}

}  // namespace detail

const char* library_text(const py::handle& bound) {
    // The strdup copy is never freed, so ml_doc keeps pointing at valid text for the life of the
    // process.
    return strdup(py::str(bound.attr("__doc__")).cast<std::string>().c_str());
}

PyObject* replace_bound_method(const py::handle& cls, PyMethodDef& def) {
    py::object bound = cls.attr(def.ml_name);  // read from the class: the function itself
    def.ml_doc = library_text(bound);
    py::object method =
        py::reinterpret_steal<py::object>(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &def));
    if (!method) throw py::error_already_set();
    cls.attr(def.ml_name) = method;
    // Hands the caller the reference taken by the read above, so the replaced function stays alive
    // for the calls forwarded to it.
    return bound.release().ptr();
}

}  // namespace tovaline::pybind
