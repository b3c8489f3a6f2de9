#pragma once
// A record class's construction slot that reads the common argument forms
// itself. The binding library's __init__ matches every parameter against the
// keywords given by making and interning a str of its name on each call, then
// converts each argument through its type registry: most of the cost of making
// a small record that callers make once per run or per node call. The slot
// reads the arguments it recognises directly and hands every other call
// (another form, a subclass, an instance made already) to type(self).__init__,
// which keeps the library's text, signature and errors.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>

#include "module/fast_calls.hpp"
#include "module/record_types.hpp"
#include "module/text_arg.hpp"

namespace tovaline::pybind {

// The arguments of a call by parameter (null where not given), parameters in
// their order, `names` interned (keywords written in a call are interned by the
// compiler, so they match by identity). False for a form left to __init__: too
// many, a keyword not known by identity, one given twice.
bool arguments_by_parameter(PyObject* args, PyObject* kwargs, PyObject* const* names, std::size_t count,
                            PyObject** given);

// A common form's argument of exactly the type __init__ takes without
// converting it: a str as text, a member of the bound enumeration E. False for
// any other object, which the reader leaves to __init__.
bool read_exact_text(PyObject* given, TextArg& text);

template <class E>
bool read_exact_enum(PyObject* given, E& member) {
    if (Py_TYPE(given) != bound_class<E>()) return false;
    member = record_of<E>(given);
    return true;
}

// callable(self, *args, **kwargs); null with the Python error set.
PyObject* call_with_self(PyObject* callable, PyObject* self, PyObject* args, PyObject* kwargs);

// Whether the objects the slot makes enter the binding library's instance
// registry (module/fast_calls.hpp says when they need not).
enum class InstanceRegistry { Entered, Skipped };

namespace detail {

// Reads a new record (owned by the caller) from the arguments, or null for a
// form left to __init__; throws what __init__ would raise for the same arguments.
using ReadCommonForm = void* (*)(PyObject* args, PyObject* kwargs);

// Gives the new object's `slot` the record read (owned by the callee).
using PlaceRecord = void (*)(pybind11::detail::value_and_holder& slot, void* record);

// The slot's body for `cls`, whose record `info` describes.
int construct_or_defer(PyObject* self, PyObject* args, PyObject* kwargs, PyTypeObject* cls,
                       pybind11::detail::type_info* info, ReadCommonForm read, PlaceRecord place);

template <class Record, std::unique_ptr<Record> (*Read)(PyObject*, PyObject*), InstanceRegistry Registry>
struct ConstructionSlot {
    static inline PyTypeObject* cls = nullptr;
    static inline pybind11::detail::type_info* info = nullptr;

    static void* read(PyObject* args, PyObject* kwargs) { return Read(args, kwargs).release(); }
    static void place(pybind11::detail::value_and_holder& slot, void* record) {
        if constexpr (Registry == InstanceRegistry::Entered) {
            // As the library's own constructor leaves an instance: the record, then its holder.
            slot.value_ptr() = record;
            slot.type->init_instance(slot.inst, nullptr);
        } else {
            place_outside_registry(slot, std::unique_ptr<Record>(static_cast<Record*>(record)));
        }
    }
    static int init(PyObject* self, PyObject* args, PyObject* kwargs) {
        return construct_or_defer(self, args, kwargs, cls, info, &read, &place);
    }
};

template <class Record>
struct InitOnce {
    static inline PyObject* library_init = nullptr;  // kept for the process

    static PyObject* call(PyObject* self, PyObject* args, PyObject* kwargs) {
        if (holds_record<Record>(self)) Py_RETURN_NONE;
        return call_with_self(library_init, self, args, kwargs);
    }
    // Its text is the library's, set when installed.
    static inline PyMethodDef def{"__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call)),
                                  METH_VARARGS | METH_KEYWORDS, nullptr};
};

}  // namespace detail

// Replaces `cls.__init__`, the library's, by one that does nothing on an object
// that holds its record already, as the library's does on an object in its
// registry: for a class whose objects are made outside it, a second __init__
// must not make a record over the first. Install it before the construction
// slot (setting __init__ resets the slot).
template <class Record>
void install_init_once(const pybind11::handle& cls) {
    detail::InitOnce<Record>::library_init = replace_bound_method(cls, detail::InitOnce<Record>::def);
}

// Installs the slot on `cls`, the bound class of Record (after its __init__,
// and again after __init__ is replaced: setting it resets the slot). `Read`
// returns the record for the arguments in a form it recognises and null for
// any other; what it throws (a value with no JSON form, say) becomes the
// Python error __init__ would have raised. With InstanceRegistry::Skipped the
// class's __init__ must check holder_constructed() (module/fast_calls.hpp),
// and its objects are freed outside the library's general path as well, with
// `release` (install_outside_registry_dealloc).
template <class Record, std::unique_ptr<Record> (*Read)(PyObject*, PyObject*),
          InstanceRegistry Registry = InstanceRegistry::Entered>
void install_construction_slot(const pybind11::handle& cls, void (*release)(Record&) noexcept = nullptr) {
    using Slot = detail::ConstructionSlot<Record, Read, Registry>;
    Slot::cls = reinterpret_cast<PyTypeObject*>(cls.ptr());
    Slot::info = bound_type_info<Record>();
    Slot::cls->tp_init = &Slot::init;
    if constexpr (Registry == InstanceRegistry::Skipped) install_outside_registry_dealloc<Record>(cls, release);
}

}  // namespace tovaline::pybind
