#pragma once
// One list per enumeration: each member's name beside its value, written once,
// next to the enumeration. Canonical texts (core/enum_names.hpp) and the Python
// binding are both made from it, so a member cannot be named in one and missed
// in the other. An area specialises EnumTable beside its enumeration:
//   template <> struct core::EnumTable<E> {
//       static constexpr std::string_view kEnum = "E";  // also its Python name
//       static constexpr std::array<EnumMember<E>, N> kMembers{{{"First", E::First}, ...}};
//   };
// Members are numbered 0, 1, 2 ... in the table's order; a table of bit flags
// adds `static constexpr bool kBitFlags = true;` and lists its values rising.
// members_of<E>() refuses at compile time a table that misses a declared member
// (one added at the end included), lists one twice, or lists them out of order.

#include <array>
#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tovaline::core {

template <class E>
struct EnumMember {
    std::string_view name;
    E value;
};

template <class E>
struct EnumTable;

namespace detail {

// Whether V is a member the enumeration declares: the compiler spells a member
// by its name in this signature ("V = ns::E::Red") and any other value as a
// cast ("V = (ns::E)3").
template <auto V>
constexpr bool declared() {
    constexpr std::string_view signature = __PRETTY_FUNCTION__;
    constexpr std::size_t at = signature.find("V = ");
    static_assert(at != std::string_view::npos, "unexpected spelling of a template signature");
    return signature[at + 4] != '(';
}

template <class E>
constexpr bool listed(E value) {
    for (const auto& member : EnumTable<E>::kMembers) {
        if (member.value == value) return true;
    }
    return false;
}

// Every number below `Numbers`' end names a member exactly when the table lists it.
template <class E, std::size_t... Numbers>
constexpr bool lists_declared(std::index_sequence<Numbers...>) {
    return ((declared<static_cast<E>(Numbers)>() == listed(static_cast<E>(Numbers))) && ...);
}

template <class E>
constexpr bool lists_every_member() {
    using Number = std::underlying_type_t<E>;
    const auto& members = EnumTable<E>::kMembers;
    if (members.empty()) return false;
    for (std::size_t i = 0; i < members.size(); ++i) {
        const auto number = static_cast<Number>(members[i].value);
        if constexpr (requires { EnumTable<E>::kBitFlags; }) {
            if (i > 0 && !(static_cast<Number>(members[i - 1].value) < number)) return false;
        } else if (number != static_cast<Number>(i)) {
            return false;
        }
    }
    // Up to one past the highest listed value: a member declared after the
    // table's last is caught here.
    constexpr auto end = static_cast<std::size_t>(EnumTable<E>::kMembers.back().value) + 2;
    return lists_declared<E>(std::make_index_sequence<end>{});
}

}  // namespace detail

// The table of E, checked.
template <class E>
constexpr const auto& members_of() {
    static_assert(detail::lists_every_member<E>(),
                  "EnumTable must list every declared member once, in declaration order");
    return EnumTable<E>::kMembers;
}

}  // namespace tovaline::core
