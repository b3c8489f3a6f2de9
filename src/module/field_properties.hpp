#pragma once
// A record's Python properties made from its field list (core/record_fields.hpp),
// in the list's order and under its names: read/write properties on the input
// record, read-only ones on the sealed record made from it. A class that shows
// fewer fields, or one of its own between them, picks the fields by name.

#include <pybind11/pybind11.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "module/list_types.hpp"
#include "module/record_properties.hpp"
#include "tovaline/core/record_fields.hpp"

namespace tovaline::pybind {

// Which fields of a list one call binds: all of them, only the named ones, or
// all but the named ones.
class FieldPick {
public:
    static FieldPick all() { return FieldPick({}, false); }
    static FieldPick only(std::initializer_list<std::string_view> names) { return FieldPick(names, true); }
    static FieldPick all_but(std::initializer_list<std::string_view> names) { return FieldPick(names, false); }

    bool takes(std::string_view name) const {
        return listed_ == (std::find(names_.begin(), names_.end(), name) != names_.end());
    }

private:
    FieldPick(std::initializer_list<std::string_view> names, bool listed) : names_(names), listed_(listed) {}
    std::vector<std::string_view> names_;
    bool listed_;
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// A member Python sees through a live view: a record of its own (a message),
// never text, a list, an optional or a JSON value.
template <class T>
constexpr bool kSeenAsView = std::is_class_v<T> && !std::is_same_v<T, std::string> && !std::is_same_v<T, json> &&
                             !IsOptional<T>::value && !IsVector<T>::value;

}  // namespace detail

// Read/write properties over the picked fields of an input record. JSON crosses
// as a new Python value both ways (an optional one is None while absent), a
// nested record as a live view, anything else as a copy.
template <class Data, class Class>
void def_data_fields(Class& cls, const FieldPick& pick = FieldPick::all()) {
    core::for_each_field<Data>([&]<auto Member>(const core::Field<Member>& field) {
        if (!pick.takes(field.name)) return;
        using Type = core::field_type_t<Member>;
        const std::string name(field.name);
        if constexpr (std::is_same_v<Type, json>) {
            def_json_property(cls, name.c_str(), Member);
        } else if constexpr (std::is_same_v<Type, std::optional<json>>) {
            def_record_property(
                cls, name.c_str(), [](LiveRef<Data> self) { return optional_json_to_py((*self).*Member); },
                [](LiveRef<Data> self, const pybind11::object& value) { (*self).*Member = optional_py_to_json(value); });
        } else if constexpr (detail::kSeenAsView<Type>) {
            def_view_member<Member>(cls, name.c_str());
        } else {
            def_value_member<Member>(cls, name.c_str());
        }
    });
}

// Read-only properties over the picked fields of a sealed record (its data()):
// every read gives a new Python value, nothing that refers into the record.
template <class Sealed, class Class>
void def_sealed_fields(Class& cls, const FieldPick& pick = FieldPick::all()) {
    using Data = std::remove_cvref_t<decltype(std::declval<const Sealed&>().data())>;
    core::for_each_field<Data>([&]<auto Member>(const core::Field<Member>& field) {
        if (!pick.takes(field.name)) return;
        using Type = core::field_type_t<Member>;
        const std::string name(field.name);
        if constexpr (std::is_same_v<Type, json>) {
            cls.def_property_readonly(name.c_str(), [](const Sealed& self) { return json_to_py(self.data().*Member); });
        } else if constexpr (std::is_same_v<Type, std::optional<json>>) {
            cls.def_property_readonly(name.c_str(),
                                      [](const Sealed& self) { return optional_json_to_py(self.data().*Member); });
        } else {
            cls.def_property_readonly(name.c_str(), [](const Sealed& self) -> Type { return self.data().*Member; });
        }
    });
}

}  // namespace tovaline::pybind
