#pragma once
// Enumeration members as canonical texts write them: by name (the enumeration's
// table, core/enum_table.hpp), so a text stays readable and a byte that names no
// member is refused when sealing.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tovaline/core/concat.hpp"
#include "tovaline/core/enum_table.hpp"
#include "tovaline/core/message_text.hpp"
#include "tovaline/core/record_reader.hpp"

namespace tovaline::core {

// The member's name; std::invalid_argument naming `where` for a value that is
// no member.
template <class E>
std::string_view name_of(E value, std::string_view where) {
    for (const auto& member : members_of<E>()) {
        if (member.value == value) return member.name;
    }
    throw std::invalid_argument(std::string(where) + ": " +
                                std::to_string(static_cast<std::size_t>(value)) + " is not " +
                                with_article(EnumTable<E>::kEnum));
}

// The member named by a body's string member.
template <class E>
E read_member(RecordReader& reader, std::string_view name) {
    const std::string& text = reader.string(name);
    for (const auto& member : members_of<E>()) {
        if (member.name == text) return member.value;
    }
    reader.refuse(name, concat("names no ", EnumTable<E>::kEnum));
}

}  // namespace tovaline::core
