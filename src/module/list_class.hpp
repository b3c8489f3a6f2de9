#pragma once
// The live list class over a record vector, written once for all element types
// (bind_list); each area registers its own. Element objects follow their
// position (see list_views.hpp).
#include "module/list_types.hpp"
#include "module/live_lists.hpp"

#include <pybind11/typing.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tovaline/core/message_text.hpp"

namespace tovaline::pybind {
namespace list_class {

namespace py = pybind11;

using Index = std::ptrdiff_t;

// An index argument as Python's list takes it: an int or any object with
// __index__ (never a float), with a magnitude beyond the machine range clamped,
// so that it fails the range check with IndexError rather than the conversion.
struct ListIndex {
    Index value = 0;
};

// An element argument, and a result (an element, or the Python object of a view
// of one), that signatures name by the element class's Python name.
template <py::typing::StringLiteral Name, class T>
struct NamedItem {
    LiveRef<T> ref;
};

template <py::typing::StringLiteral Name, class T>
struct NamedResult {
    T value;
};

}  // namespace list_class
}  // namespace tovaline::pybind

namespace pybind11::detail {

template <>
struct type_caster<tovaline::pybind::list_class::ListIndex> {
    PYBIND11_TYPE_CASTER(tovaline::pybind::list_class::ListIndex, const_name("int"));

    bool load(handle src, bool /*convert*/) {
        if (!PyIndex_Check(src.ptr())) return false;
        const Py_ssize_t index = PyNumber_AsSsize_t(src.ptr(), nullptr);
        if (index == -1 && PyErr_Occurred()) throw error_already_set();
        value.value = index;
        return true;
    }
};

// The element class by its Python name in the signatures of a list's methods:
// the list classes are registered before their element classes, so the binding
// library would print the C++ type there. Loading and casting are the element's own.
template <typing::StringLiteral Name, class T>
struct type_caster<tovaline::pybind::list_class::NamedItem<Name, T>> {
    using Named = tovaline::pybind::list_class::NamedItem<Name, T>;
    PYBIND11_TYPE_CASTER(Named, const_name(Name.name));

    bool load(handle src, bool convert) {
        make_caster<tovaline::pybind::LiveRef<T>> inner;
        if (!inner.load(src, convert)) return false;
        value.ref = static_cast<tovaline::pybind::LiveRef<T>&>(inner);
        return true;
    }
};

template <typing::StringLiteral Name, class T>
struct type_caster<tovaline::pybind::list_class::NamedResult<Name, T>> {
    static constexpr auto name = const_name(Name.name);

    static handle cast(tovaline::pybind::list_class::NamedResult<Name, T> result, return_value_policy, handle parent) {
        if constexpr (std::is_same_v<T, object>) return result.value.release();
        else return make_caster<T>::cast(std::move(result.value), return_value_policy::move, parent);
    }
};

}  // namespace pybind11::detail

namespace tovaline::pybind {
namespace list_class {

// Python's index rule: negative counts from the end; IndexError (empty message) outside.
template <class Vector>
std::size_t checked_index(const Vector& vector, ListIndex given) {
    const auto size = static_cast<Index>(vector.size());
    Index index = given.value;
    if (index < 0) index += size;
    if (index < 0 || index >= size) throw py::index_error();
    return static_cast<std::size_t>(index);
}

struct SliceSpan {
    std::size_t start = 0;
    std::size_t length = 0;
    Index step = 1;
};

template <class Vector>
SliceSpan span_of(const Vector& vector, const py::slice& slice) {
    std::size_t start = 0, stop = 0, step = 0, length = 0;
    if (!slice.compute(vector.size(), &start, &stop, &step, &length)) throw py::error_already_set();
    return {start, length, static_cast<Index>(step)};
}

inline std::size_t slice_position(const SliceSpan& span, std::size_t k) {
    return static_cast<std::size_t>(static_cast<Index>(span.start) + static_cast<Index>(k) * span.step);
}

// Every item converted (copied) before anything changes, so a failure part-way
// leaves the target as it was. A wrong item fails with pybind11's cast error
// (RuntimeError); a None item with TypeError, raised here rather than as a failed
// overload, which would retry the call with an iterator already consumed.
template <class Vector>
Vector copy_items(const py::iterable& items) {
    using T = typename Vector::value_type;
    Vector copies;
    for (py::handle item : items) {
        if (item.is_none())
            throw py::type_error("None is not " +
                                 core::with_article(py::type::of<T>().attr("__name__").template cast<std::string>()));
        copies.push_back(live_record<T>(item));
    }
    return copies;
}

template <class Vector>
py::object element_view(const LiveRef<Vector>& self, std::size_t index) {
    return make_view(self.object, &(*self)[index], &locate_element<Vector>, index);
}

// The list class of `Vector`, under the names TOVALINE_LIVE_LIST gave it.
template <class Vector>
void bind_list(py::module_& m, const char* doc) {
    using T = typename Vector::value_type;
    using Names = LiveListNames<Vector>;
    using Self = LiveRef<Vector>;
    using ItemArg = NamedItem<Names::item, T>;
    using ItemResult = NamedResult<Names::item, T>;
    using ItemView = NamedResult<Names::item, py::object>;

    py::class_<Vector, std::unique_ptr<Vector>> cls(m, Names::list_class, doc, py::module_local());

    cls.def(py::init<>());
    cls.def(py::init([](Self other) { return std::make_unique<Vector>(*other); }), "Copy constructor");
    cls.def(
        "append",
        [](Self self, ItemArg item) {
            T copy = *item.ref;  // the item may be an element of this very list
            self->push_back(std::move(copy));
            refresh_views(self.object);
        },
        py::arg("x"), "Add an item to the end of the list");
    cls.def(py::init([](const py::iterable& items) { return std::make_unique<Vector>(copy_items<Vector>(items)); }));
    cls.def(
        "clear",
        [](Self self) {
            self->clear();
            refresh_views(self.object);
        },
        "Clear the contents");
    cls.def(
        "extend",
        [](Self self, Self other) {
            Vector copies = *other;  // `other` may be this very list
            self->insert(self->end(), std::make_move_iterator(copies.begin()), std::make_move_iterator(copies.end()));
            refresh_views(self.object);
        },
        py::arg("L"), "Extend the list by appending all the items in the given list");
    cls.def(
        "extend",
        [](Self self, const py::iterable& items) {
            Vector copies = copy_items<Vector>(items);
            self->insert(self->end(), std::make_move_iterator(copies.begin()), std::make_move_iterator(copies.end()));
            refresh_views(self.object);
        },
        py::arg("L"), "Extend the list by appending all the items in the given list");
    cls.def(
        "insert",
        [](Self self, ListIndex given, ItemArg item) {
            const auto size = static_cast<Index>(self->size());
            Index index = given.value;
            if (index < 0) index += size;
            if (index < 0 || index > size) throw py::index_error();
            T copy = *item.ref;
            self->insert(self->begin() + index, std::move(copy));
            refresh_views(self.object);
        },
        py::arg("i"), py::arg("x"), "Insert an item at a given position.");
    cls.def(
        "pop",
        [](Self self) {
            if (self->empty()) throw py::index_error();
            ItemResult item{std::move(self->back())};
            self->pop_back();
            refresh_views(self.object);
            return item;
        },
        "Remove and return the last item");
    cls.def(
        "pop",
        [](Self self, ListIndex index) {
            const std::size_t position = checked_index(*self, index);
            ItemResult item{std::move((*self)[position])};
            self->erase(self->begin() + static_cast<Index>(position));
            refresh_views(self.object);
            return item;
        },
        py::arg("i"), "Remove and return the item at index ``i``");
    cls.def("__setitem__", [](Self self, ListIndex index, ItemArg item) {
        const std::size_t position = checked_index(*self, index);
        T copy = *item.ref;
        (*self)[position] = std::move(copy);
        refresh_views(self.object);
    });
    cls.def(
        "__getitem__",
        [](Self self, const py::slice& slice) {
            const SliceSpan span = span_of(*self, slice);
            auto selected = std::make_unique<Vector>();
            selected->reserve(span.length);
            for (std::size_t k = 0; k < span.length; ++k) selected->push_back((*self)[slice_position(span, k)]);
            return selected;
        },
        py::arg("s"), "Retrieve list elements using a slice object");
    cls.def(
        "__setitem__",
        [](Self self, const py::slice& slice, const Vector& value) {
            Vector copies = attached(value);  // the value may be this very list
            const SliceSpan span = span_of(*self, slice);
            if (span.length != copies.size())
                throw std::runtime_error("Left and right hand size of slice assignment have different sizes!");
            for (std::size_t k = 0; k < span.length; ++k)
                (*self)[slice_position(span, k)] = std::move(copies[k]);
            refresh_views(self.object);
        },
        "Assign list elements using a slice object");
    cls.def(
        "__delitem__",
        [](Self self, ListIndex index) {
            const std::size_t position = checked_index(*self, index);
            self->erase(self->begin() + static_cast<Index>(position));
            refresh_views(self.object);
        },
        "Delete the list elements at index ``i``");
    cls.def(
        "__delitem__",
        [](Self self, const py::slice& slice) {
            const SliceSpan span = span_of(*self, slice);
            // Mark the selected positions (a negative step selects them from the
            // top down), then close the gaps in one pass, keeping the order.
            std::vector<bool> doomed(self->size(), false);
            for (std::size_t k = 0; k < span.length; ++k) doomed[slice_position(span, k)] = true;
            const T* first = self->data();
            self->erase(std::remove_if(self->begin(), self->end(),
                                       [&](const T& item) { return doomed[static_cast<std::size_t>(&item - first)]; }),
                        self->end());
            refresh_views(self.object);
        },
        "Delete list elements using a slice object");
    cls.def("__getitem__",
            [](Self self, ListIndex index) { return ItemView{element_view(self, checked_index(*self, index))}; });
    // Python's sequence iterator asks for self[0], self[1], ... until IndexError, so
    // it keeps the list alive and follows it when it changes during iteration.
    cls.def("__iter__", [](Self self) {
        return py::reinterpret_steal<py::typing::Iterator<ItemView>>(PySeqIter_New(self.object.ptr()));
    });
    cls.def(
        "__bool__", [](Self self) { return !self->empty(); }, "Check whether the list is nonempty");
    cls.def("__len__", [](Self self) { return self->size(); });

    py::implicitly_convertible<py::list, Vector>();
}

}  // namespace list_class

using list_class::bind_list;

}  // namespace tovaline::pybind
