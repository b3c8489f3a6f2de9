#pragma once
// Live views that can never reach freed storage.
//
// A view is a Python object that refers into storage owned by another Python
// object, its parent: a record's vector member, one element of such a vector, a
// record member of an element. Elements move or vanish when their vector grows,
// shrinks or is replaced, and everything inside them moves along. So every view
// whose target can move is tracked here together with the way to find the target
// again from its parent (a member of the parent, or an index into it), and after
// every change that can move storage, refresh_views() points each view inside the
// changed object at its target's current place (a change costs the views of that
// object only, never every view alive): an element view follows its position. When the
// position no longer exists (the list got shorter, or the parent view itself was
// detached), the view is detached: it then points at a default record of its own,
// freed with the view, so no path reaches freed storage; LiveRef, live_record and
// attached raise IndexError for it, and a binding that takes the record by plain
// reference sees only that private record. (A null pointer would not do: pybind11
// allocates a fresh, uninitialised value for a null instance.)
//
// Everything here runs with the interpreter lock held.

#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <cstddef>
#include <typeinfo>

#include "module/typed_object.hpp"

namespace tovaline::pybind {

// Finds the target inside the parent's record; nullptr when it no longer exists.
using Locate = void* (*)(void* parent, std::size_t arg);

// Makes and frees the private record a detached view of type T points at.
struct RecordKind {
    void* (*make)();
    void (*free)(void*);
};

template <class T>
const RecordKind* record_kind() {
    static const RecordKind kind{[]() -> void* { return new T(); }, [](void* record) { delete static_cast<T*>(record); }};
    return &kind;
}

pybind11::object make_view(pybind11::handle parent, void* target, const std::type_info& type, const RecordKind* kind,
                           Locate locate, std::size_t arg);

// True when `record` is the private record of a detached view.
bool is_detached(const void* record);

// The Python object for `target` (inside `parent`'s record), kept alive with its
// parent and tracked under it.
template <class T>
pybind11::object make_view(pybind11::handle parent, T* target, Locate locate, std::size_t arg) {
    return make_view(parent, target, typeid(T), record_kind<T>(), locate, arg);
}

// Re-points the views made from `changed` (and theirs) after its storage may have
// moved. Every binding that resizes or replaces a vector, or assigns a record that
// holds vectors, calls it with the object it changed.
void refresh_views(pybind11::handle changed);

// Detaches for good every view made from `object`, and theirs: each raises
// IndexError from now on, whatever later happens to `object`'s storage. For a
// list whose stale element views must never reach the elements that replaced
// theirs (rather than follow their position).
void retire_views_of(pybind11::handle object);

// retire_views_of for each view made from `parent` that refers to `target`, a
// record inside `parent`'s record: its own views end, it stays.
void retire_views_inside(pybind11::handle parent, const void* target);

// How many views stand between `object` and the object that owns its storage
// (0 for an object that is no view).
std::size_t view_nesting(pybind11::handle object);

// How many views the last refresh_views() placed (for tests of its cost).
std::size_t views_placed_by_last_refresh();

// Raises IndexError for a detached view.
[[noreturn]] void throw_detached();

template <class Vector>
void* locate_element(void* parent, std::size_t index) {
    auto& vector = *static_cast<Vector*>(parent);
    return index < vector.size() ? static_cast<void*>(&vector[index]) : nullptr;
}

template <auto Member>
struct MemberOf;

template <class Record, class Field, Field Record::*Member>
struct MemberOf<Member> {
    using record_type = Record;
    using field_type = Field;
    static void* locate(void* parent, std::size_t) { return &(static_cast<Record*>(parent)->*Member); }
};

// Element `index` of the vector `Member` of the parent's record.
template <auto Member>
void* locate_member_element(void* parent, std::size_t index) {
    using Traits = MemberOf<Member>;
    auto& record = *static_cast<typename Traits::record_type*>(parent);
    return locate_element<typename Traits::field_type>(&(record.*Member), index);
}

// The value of the std::optional `Member` of the parent's record; nullptr while it is empty.
template <auto Member>
void* locate_optional_member(void* parent, std::size_t) {
    using Traits = MemberOf<Member>;
    auto& field = static_cast<typename Traits::record_type*>(parent)->*Member;
    return field ? static_cast<void*>(&*field) : nullptr;
}

// A view of `Member` of the record that `parent` refers to (signatures name
// it by the member's type).
template <auto Member>
Typed<typename MemberOf<Member>::field_type> member_view(pybind11::handle parent,
                                                         typename MemberOf<Member>::record_type& record) {
    using Traits = MemberOf<Member>;
    return Typed<typename Traits::field_type>(make_view(parent, &(record.*Member), &Traits::locate, 0));
}

// A new Python list holding a view of each element of the vector `Member` of the
// record that `parent` refers to, in order. Changing the list changes nothing;
// changing an element through its view changes the record.
template <auto Member>
auto element_views(pybind11::handle parent, typename MemberOf<Member>::record_type& record) {
    auto& vector = record.*Member;
    pybind11::typing::List<typename MemberOf<Member>::field_type::value_type> views(vector.size());
    for (std::size_t i = 0; i < vector.size(); ++i)
        views[i] = make_view(parent, &vector[i], &locate_member_element<Member>, i);
    return views;
}

// The record a Python object refers to, by pybind11's own cast (so None and
// wrong types fail as they do everywhere); IndexError for a detached view.
template <class T>
T& live_record(pybind11::handle object) {
    T& record = object.cast<T&>();
    if (is_detached(&record)) throw_detached();
    return record;
}

// A record argument taken by stock cast (so that implicit conversions apply),
// checked not to be a detached view.
template <class T>
const T& attached(const T& record) {
    if (is_detached(&record)) throw_detached();
    return record;
}

// Argument type for the record a bound object refers to: loads only an object of
// the record's own class (no implicit conversion) and raises IndexError when it is
// a detached view, instead of pybind11's reference cast error. It holds a
// reference to the object: as an element of a list argument it may be the only
// one (the items of a generator live in a temporary tuple while they convert).
template <class T>
struct LiveRef {
    T* ptr = nullptr;
    pybind11::object object;
    T& operator*() const { return *ptr; }
    T* operator->() const { return ptr; }
};

}  // namespace tovaline::pybind

namespace pybind11::detail {

// Named as T is named as a result: a type that converts from others as an
// argument (a live list takes a Python list) takes only itself here.
template <class T>
struct type_caster<tovaline::pybind::LiveRef<T>> {
    PYBIND11_TYPE_CASTER(tovaline::pybind::LiveRef<T>, return_descr(make_caster<T>::name));

    bool load(handle src, bool /*convert*/) {
        make_caster<T> inner;
        if (!inner.load(src, false)) return false;
        if (tovaline::pybind::is_detached(inner.value)) tovaline::pybind::throw_detached();
        value.ptr = static_cast<T*>(inner.value);
        value.object = reinterpret_borrow<object>(src);
        return true;
    }
};

}  // namespace pybind11::detail
