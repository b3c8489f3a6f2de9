#pragma once
// Enumeration members as canonical texts write them: by name, so a text stays
// readable and a byte that names no member is refused when sealing. An area
// names the members of each of its enumerations by specialising EnumNames:
//
//   template <> struct core::EnumNames<Kind> {
//       static constexpr std::string_view kEnum = "Kind";
//       static constexpr std::array<std::string_view, 2> kNames{"First", "Second"};
//   };

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tovaline/core/record_reader.hpp"

namespace tovaline::core {

template <class E>
struct EnumNames;

// The member's name; std::invalid_argument naming `where` for a value that is
// no member.
template <class E>
std::string_view name_of(E value, std::string_view where) {
    const auto number = static_cast<std::size_t>(value);
    if (number >= EnumNames<E>::kNames.size()) {
        throw std::invalid_argument(std::string(where) + ": " + std::to_string(number) + " is not a " +
                                    std::string(EnumNames<E>::kEnum));
    }
    return EnumNames<E>::kNames[number];
}

// The member named by a body's string member.
template <class E>
E read_member(RecordReader& reader, std::string_view name) {
    const std::string& text = reader.string(name);
    const auto& names = EnumNames<E>::kNames;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == text) return static_cast<E>(i);
    }
    reader.refuse(name, "names no " + std::string(EnumNames<E>::kEnum));
}

}  // namespace tovaline::core
