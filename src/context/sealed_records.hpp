#pragma once
// The shape every sealed record class shares: no constructor, static create and
// parse bound straight to the engine (create copies the input record, so the
// caller's object never changes; parse reads a str, bytes or bytearray in
// place), the kind's read-only accessors, then id and serialize_canonical.
// Accessors give new Python objects: nothing Python gets refers into a record.

#include <pybind11/pybind11.h>

#include <memory>

namespace tovaline::pybind {

// Registers the class with create and parse; the caller adds the accessors and
// then calls finish_sealed_record.
template <class Sealed>
pybind11::class_<Sealed, std::unique_ptr<Sealed>> sealed_record_class(pybind11::module_& m, const char* name) {
    pybind11::class_<Sealed, std::unique_ptr<Sealed>> cls(m, name);
    cls.def_static("create", &Sealed::create);
    cls.def_static("parse", &Sealed::parse);
    return cls;
}

template <class Sealed>
void finish_sealed_record(pybind11::class_<Sealed, std::unique_ptr<Sealed>>& cls) {
    cls.def_property_readonly("id", &Sealed::id);
    cls.def("serialize_canonical", &Sealed::serialize_canonical);
}

}  // namespace tovaline::pybind
