#pragma once
// A shared handle argument that may be None, named "T | None" in signatures: with
// only a None default, a type checker would read the argument as T and refuse
// None. Loads as the shared handle itself does; None gives an empty handle.

#include <pybind11/pybind11.h>

#include <memory>
#include <utility>

namespace tovaline::pybind {

template <class T>
struct MaybeShared {
    std::shared_ptr<T> handle;
};

}  // namespace tovaline::pybind

namespace pybind11::detail {

template <class T>
struct type_caster<tovaline::pybind::MaybeShared<T>> {
    PYBIND11_TYPE_CASTER(tovaline::pybind::MaybeShared<T>, make_caster<std::shared_ptr<T>>::name | make_caster<none>::name);

    bool load(handle src, bool convert) {
        if (src.is_none()) {
            value.handle.reset();
            return true;
        }
        make_caster<std::shared_ptr<T>> inner;
        if (!inner.load(src, convert)) return false;
        value.handle = cast_op<std::shared_ptr<T>>(std::move(inner));
        return true;
    }
};

}  // namespace pybind11::detail
