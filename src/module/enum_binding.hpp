#pragma once
// Registers an engine enumeration as a py::enum_ from its table
// (core/enum_table.hpp): the Python name is the table's, the members are the
// table's in its order. Extras (a docstring, py::arithmetic()) go to py::enum_
// as they are; a member's own docstring is given beside the member it belongs to.

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "tovaline/core/enum_table.hpp"

namespace tovaline::pybind {

template <class E>
using MemberDocs = std::initializer_list<std::pair<E, const char*>>;

template <class E, class... Extra>
pybind11::enum_<E> bind_enum(pybind11::handle scope, MemberDocs<E> member_docs, const Extra&... extra) {
    const std::string name(core::EnumTable<E>::kEnum);
    pybind11::enum_<E> type(scope, name.c_str(), extra...);
    for (const auto& member : core::members_of<E>()) {
        const char* doc = nullptr;
        for (const auto& [value, text] : member_docs) {
            if (value == member.value) doc = text;
        }
        type.value(std::string(member.name).c_str(), member.value, doc);
    }
    return type;
}

template <class E, class... Extra>
pybind11::enum_<E> bind_enum(pybind11::handle scope, const Extra&... extra) {
    return bind_enum<E>(scope, MemberDocs<E>{}, extra...);
}

}  // namespace tovaline::pybind
