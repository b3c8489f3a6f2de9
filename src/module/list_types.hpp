#pragma once
// Properties over record members that Python sees through live list classes and
// views. The record vectors themselves are declared opaque next to their area's
// records (model/chat_lists.hpp, graph/write_lists.hpp); include that header in
// every binding file that passes, returns or exposes one of them.

#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

#include "module/list_views.hpp"
#include "module/record_property.hpp"
#include "module/text_arg.hpp"

namespace tovaline::pybind {

// What assigning a view member does to the views taken from inside the member
// (views of its elements, or of their elements): they follow their position,
// or they are retired (retire_views_of) and raise IndexError from then on.
enum class InnerViews { follow, retire };

// A read/write property over a member that Python sees through a live view: a
// vector member (`&Command::writes`) or a record member (`&ChatCompletion::message`).
// Reading gives a live view that keeps the record alive and follows it; assigning
// replaces the member with a copy of the value (for a vector, a plain Python list
// of elements is accepted too) and re-points every view that the change moved.
template <auto Member, InnerViews Inner = InnerViews::follow, class Class>
void def_view_member(Class& cls, const char* name) {
    using Traits = MemberOf<Member>;
    using Record = typename Traits::record_type;
    using Field = typename Traits::field_type;
    def_record_property(
        cls, name, [](LiveRef<Record> self) { return member_view<Member>(self.object, *self); },
        [](LiveRef<Record> self, const Field& value) {
            Field copy = attached(value);  // the value may be a view into this very record
            (*self).*Member = std::move(copy);
            refresh_views(self.object);
            if constexpr (Inner == InnerViews::retire) retire_views_inside(self.object, &((*self).*Member));
        });
}

// A read/write property over a vector member that Python sees as a plain list:
// each read gives a new list of live element views (element_views); assigning
// takes any iterable of elements that pybind11 takes for a list (a sequence, a
// generator, a map object; never a str or bytes) and replaces the whole
// vector with copies, then re-points every view that the change moved. The
// binding file that uses it includes <pybind11/stl.h> for the sequence argument.
template <auto Member, class Class>
void def_view_list_member(Class& cls, const char* name) {
    using Traits = MemberOf<Member>;
    using Record = typename Traits::record_type;
    using Field = typename Traits::field_type;
    using Element = typename Field::value_type;
    def_record_property(
        cls, name, [](LiveRef<Record> self) { return element_views<Member>(self.object, *self); },
        [](LiveRef<Record> self, const std::vector<LiveRef<Element>>& items) {
            Field copies;  // every item copied first: one may be a view into this very vector
            copies.reserve(items.size());
            for (const LiveRef<Element>& item : items) copies.push_back(*item);
            (*self).*Member = std::move(copies);
            refresh_views(self.object);
        });
}

// A read/write property over a plain member (string, number, list of strings)
// of a record that may be a view: reading converts a copy, assigning replaces the
// member; a detached view raises IndexError.
template <auto Member, class Class>
void def_value_member(Class& cls, const char* name) {
    using Traits = MemberOf<Member>;
    using Record = typename Traits::record_type;
    using Field = typename Traits::field_type;
    def_record_property(
        cls, name, [](LiveRef<Record> self) { return (*self).*Member; },
        [](LiveRef<Record> self, Field value) { (*self).*Member = std::move(value); });
}

// def_value_member for a text member: a str that has no UTF-8 form is refused
// with a TypeError naming the property ("ChatMessage.content: ...").
template <auto Member, class Class>
void def_text_member(Class& cls, const char* name) {
    using Record = typename MemberOf<Member>::record_type;
    def_record_property(
        cls, name, [](LiveRef<Record> self) { return (*self).*Member; },
        [field = field_name(cls, name)](LiveRef<Record> self, TextArg value) {
            (*self).*Member = std::move(value).take(field);
        });
}

}  // namespace tovaline::pybind
