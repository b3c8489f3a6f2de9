#pragma once
// One list per sealed record: each field's name in the canonical body beside the
// member that holds it, written once, next to the record. The codec writes its
// body and reads it back from this list, and the binding makes the record's
// Python properties from it, so a field cannot be written and then missed when
// read or shown. An area specialises RecordFields beside its record:
//   template <> struct core::RecordFields<D> {
//       static constexpr auto kFields = std::tuple{field<&D::first>("first"), ...};
//   };
// Fields are read in the list's order (which decides which fault a reader names
// first); the canonical text sorts keys, so the order never reaches the bytes.
//
// How a field is encoded follows its member's type (FieldEncoding below): text,
// integers, booleans, lists of text, any JSON value, enumerations by their
// member names (core/enum_names.hpp); an optional member is left out of the body
// while it is empty, so absent and empty stay apart. An area whose record holds
// a type of its own specialises FieldEncoding for it where its codec is built.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "tovaline/core/enum_names.hpp"
#include "tovaline/core/json.hpp"
#include "tovaline/core/record_reader.hpp"

namespace tovaline::core {

template <class Data>
struct RecordFields;

// put(body, name, value, where) writes a member and take(reader, name, where)
// reads it back strictly; `where` names the record in messages.
template <class T>
struct FieldEncoding;

namespace detail {

// A member read by one RecordReader call and written as it is.
template <class T, auto Read>
struct PlainEncoding {
    static void put(json& body, std::string_view name, const T& value, std::string_view) {
        body[std::string(name)] = value;
    }
    static T take(RecordReader& reader, std::string_view name, std::string_view) { return (reader.*Read)(name); }
};

}  // namespace detail

template <>
struct FieldEncoding<std::string> : detail::PlainEncoding<std::string, &RecordReader::string> {};
template <>
struct FieldEncoding<std::vector<std::string>> : detail::PlainEncoding<std::vector<std::string>, &RecordReader::strings> {};
template <>
struct FieldEncoding<std::uint64_t> : detail::PlainEncoding<std::uint64_t, &RecordReader::u64> {};
template <>
struct FieldEncoding<std::uint32_t> : detail::PlainEncoding<std::uint32_t, &RecordReader::u32> {};
template <>
struct FieldEncoding<std::int32_t> : detail::PlainEncoding<std::int32_t, &RecordReader::i32> {};
template <>
struct FieldEncoding<std::uint8_t> : detail::PlainEncoding<std::uint8_t, &RecordReader::u8> {};
template <>
struct FieldEncoding<bool> : detail::PlainEncoding<bool, &RecordReader::boolean> {};
template <>
struct FieldEncoding<json> : detail::PlainEncoding<json, &RecordReader::value> {};

template <>
struct FieldEncoding<std::optional<std::string>>
    : detail::PlainEncoding<std::optional<std::string>, &RecordReader::optional_string> {
    static void put(json& body, std::string_view name, const std::optional<std::string>& value, std::string_view) {
        if (value) body[std::string(name)] = *value;
    }
};

template <>
struct FieldEncoding<std::optional<json>> : detail::PlainEncoding<std::optional<json>, &RecordReader::optional_value> {
    static void put(json& body, std::string_view name, const std::optional<json>& value, std::string_view) {
        if (value) body[std::string(name)] = *value;
    }
};

template <class E>
    requires requires { EnumTable<E>::kMembers; }
struct FieldEncoding<E> {
    static void put(json& body, std::string_view name, E value, std::string_view where) {
        body[std::string(name)] = name_of(value, where);
    }
    static E take(RecordReader& reader, std::string_view name, std::string_view) { return read_member<E>(reader, name); }
};

// One field: the member it is held in (a pointer to member of the record), and
// its name in the body and in Python.
template <auto Member>
struct Field {
    std::string_view name;
};

template <auto Member>
constexpr Field<Member> field(std::string_view name) {
    return {name};
}

// The record and member types of a pointer to member.
template <auto Member>
struct FieldMember;
template <class Record, class Type, Type Record::*Member>
struct FieldMember<Member> {
    using record_type = Record;
    using type = Type;
};

template <auto Member>
using field_type_t = typename FieldMember<Member>::type;

// Calls visit(field) for every field of Data, in the list's order.
template <class Data, class Visit>
void for_each_field(Visit&& visit) {
    std::apply([&](const auto&... fields) { (visit(fields), ...); }, RecordFields<Data>::kFields);
}

// Writes every field of `data` into `body` (an object); `where` names the record.
template <class Data>
void put_fields(json& body, const Data& data, std::string_view where) {
    for_each_field<Data>([&]<auto Member>(const Field<Member>& field) {
        FieldEncoding<field_type_t<Member>>::put(body, field.name, data.*Member, where);
    });
}

template <class Data>
json fields_body(const Data& data, std::string_view where) {
    json body = json::object();
    put_fields(body, data, where);
    return body;
}

// Reads every field of Data from `reader` (made for `where`), in the list's
// order; the caller reads whatever else the body holds and calls finish().
template <class Data>
Data take_fields(RecordReader& reader, std::string_view where) {
    Data data;
    for_each_field<Data>([&]<auto Member>(const Field<Member>& field) {
        data.*Member = FieldEncoding<field_type_t<Member>>::take(reader, field.name, where);
    });
    return data;
}

// A body made of the fields and nothing else, read strictly.
template <class Data>
Data read_fields(const json& body, std::string_view where) {
    RecordReader reader(body, std::string(where));
    Data data = take_fields<Data>(reader, where);
    reader.finish();
    return data;
}

// A record nested in another is an object of its own fields; its reader's
// messages name it "<record> <field>" ("program_result usage").
template <class Nested>
    requires requires { RecordFields<Nested>::kFields; }
struct FieldEncoding<Nested> {
    static void put(json& body, std::string_view name, const Nested& value, std::string_view where) {
        body[std::string(name)] = fields_body(value, where);
    }
    static Nested take(RecordReader& reader, std::string_view name, std::string_view where) {
        return read_fields<Nested>(reader.object(name), nested_where(name, where));
    }
    static std::string nested_where(std::string_view name, std::string_view where) {
        return std::string(where) + " " + std::string(name);
    }
};

// An optional nested record: no member while it is empty.
template <class Nested>
    requires requires { RecordFields<Nested>::kFields; }
struct FieldEncoding<std::optional<Nested>> {
    static void put(json& body, std::string_view name, const std::optional<Nested>& value, std::string_view where) {
        if (value) FieldEncoding<Nested>::put(body, name, *value, where);
    }
    static std::optional<Nested> take(RecordReader& reader, std::string_view name, std::string_view where) {
        std::optional<json> object = reader.optional_value(name);
        if (!object) return std::nullopt;
        return read_fields<Nested>(*object, FieldEncoding<Nested>::nested_where(name, where));
    }
};

}  // namespace tovaline::core
