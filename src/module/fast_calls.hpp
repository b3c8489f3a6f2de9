#pragma once
// The pieces of a call the binding library would make, for the few entry
// points that bypass its dispatcher because callers make them once per run or
// per node call (RunConfig(...), ChannelWrite(...), GraphEngine.run): its
// general path matches keywords by making a str of every parameter name and
// finds every class in its type registry, which costs more than the small
// records these calls read and make.

#include <pybind11/pybind11.h>

#include <memory>
#include <new>
#include <utility>

#include "module/record_types.hpp"

namespace tovaline::pybind {

// Runs body(state) and returns true, or returns false with the Python error set
// for what it threw, translated as the binding library translates the
// exceptions of its calls. A forced unwind (the interpreter ending this thread)
// is not caught.
bool translating_failures(void (*body)(void*), void* state);

template <class Body>
bool translating_failures(Body& body) {
    return translating_failures([](void* state) { (*static_cast<Body*>(state))(); }, &body);
}

// The binding library enters every object it makes into its instance registry,
// so that a record returned later by reference or pointer finds the object that
// owns it. A record that no binding ever returns by reference or pointer (a
// run's configuration and its result: each call makes its own; a write made by
// ChannelWrite(...): the writes lists hand out are their own elements) is never
// looked up there, and its object is made and freed without entering it (two
// hash-map updates and a node allocation each). Such a class keeps its
// __init__ from running again on an object that holds a record by asking
// holder_constructed(), where the library asks instance_registered().

// Gives `slot`, of a new object, `record` and its holder (a std::unique_ptr,
// the class's holder), as the library's constructor would, outside the registry.
template <class Record>
void place_outside_registry(pybind11::detail::value_and_holder& slot, std::unique_ptr<Record> record) {
    slot.value_ptr() = record.get();
    new (std::addressof(slot.holder<std::unique_ptr<Record>>())) std::unique_ptr<Record>(std::move(record));
    slot.set_holder_constructed();
}

namespace detail {

// A new, empty object of `cls`. The library's make_new_instance finds the
// class's records in its type registry to tell how to lay the object out;
// `simple_layout`, told once, says it needs no more than the object itself.
PyObject* new_instance(PyTypeObject* cls, bool simple_layout);

// Whether the objects of exactly `cls` are laid out in place (one bound record,
// a holder that fits beside it).
bool has_simple_layout(PyTypeObject* cls, const pybind11::detail::type_info* info);

template <class Record>
struct InstanceLayout {
    static inline bool simple = false;  // told by install_outside_registry_dealloc
};

}  // namespace detail

// A new object of Record's bound class, one such class, that owns `owned`
// (a call's result, made on the heap where the call returned it), placed as above.
template <class Record>
pybind11::object owning_instance(std::unique_ptr<Record> owned) {
    auto made = pybind11::reinterpret_steal<pybind11::object>(
        detail::new_instance(bound_class<Record>(), detail::InstanceLayout<Record>::simple));
    if (!made) throw pybind11::error_already_set();
    auto* instance = reinterpret_cast<pybind11::detail::instance*>(made.ptr());
    pybind11::detail::value_and_holder slot = instance->get_value_and_holder(bound_type_info<Record>());
    place_outside_registry(slot, std::move(owned));
    return made;
}

namespace detail {

// The body of the deallocator below, for `cls` and its record `info`;
// `general` is the library's deallocator, for every other object; `release`
// (may be null) is given the record before it is destroyed.
void free_outside_registry(PyObject* self, PyTypeObject* cls, pybind11::detail::type_info* info, destructor general,
                           void (*release)(void* record) noexcept);

template <class Record>
struct OutsideRegistryDealloc {
    static inline destructor general = nullptr;  // the library's, kept for the process
    static inline void (*release)(Record&) noexcept = nullptr;
    static void release_record(void* record) noexcept { release(*static_cast<Record*>(record)); }
    static void free(PyObject* self) {
        free_outside_registry(self, bound_class<Record>(), bound_type_info<Record>(), general,
                              release != nullptr ? &release_record : nullptr);
    }
};

}  // namespace detail

// The library frees every object by its general path: it finds the class's
// records of every base through its type registry, asks the instance registry
// about each, and looks for an instance dict and for objects kept alive with
// it. An object of exactly Record's class, placed outside the registry and
// with nothing kept alive with it, needs only its record destroyed (by the
// library's own destructor of the record) and its weak references cleared.
// Installs a deallocator on `cls`, Record's bound class, that frees such
// objects so and hands every other (a subclass's, one the library made and
// registered, one with objects kept alive with it) to the library's. Only
// for a class without an instance dict or a place in the garbage collector.
// `release`, when given, frees what of a record's contents its destructor
// would free at a higher cost (module/json_release.hpp), just before it runs.
template <class Record>
void install_outside_registry_dealloc(const pybind11::handle& cls, void (*release)(Record&) noexcept = nullptr) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (type->tp_dictoffset != 0 || PyType_HasFeature(type, Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_MANAGED_DICT)) {
        pybind11::pybind11_fail("install_outside_registry_dealloc: a class with an instance dict");
    }
    detail::OutsideRegistryDealloc<Record>::release = release;
    detail::InstanceLayout<Record>::simple = detail::has_simple_layout(type, bound_type_info<Record>());
    if (type->tp_dealloc == &detail::OutsideRegistryDealloc<Record>::free) return;  // installed already
    detail::OutsideRegistryDealloc<Record>::general = type->tp_dealloc;
    type->tp_dealloc = &detail::OutsideRegistryDealloc<Record>::free;
}

// Whether `object`, an instance of Record's class or of a subclass, holds its record.
template <class Record>
bool holds_record(PyObject* object) {
    auto* instance = reinterpret_cast<pybind11::detail::instance*>(object);
    return instance->get_value_and_holder(bound_type_info<Record>()).holder_constructed();
}

// The text of `bound`, a function the library bound (its signature first), kept
// for the process: an entry of our own put in its place shows it to help() and
// the type stubs, which read nothing else of it.
const char* library_text(const pybind11::handle& bound);

// Puts the method `def` on `cls` in place of the function the library bound
// there under def.ml_name, with that function's text; returns the function
// (kept for the process), for the calls the method hands on to it.
PyObject* replace_bound_method(const pybind11::handle& cls, PyMethodDef& def);

}  // namespace tovaline::pybind
