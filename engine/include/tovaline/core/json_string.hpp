#pragma once
// JSON string text: the one escaper of the engine's own JSON writers (canonical
// text, stored checkpoint text).

#include <string>
#include <string_view>

namespace tovaline::core {

// Appends `text` quoted as a JSON string. Only what JSON requires is escaped,
// in the short forms where JSON has them (\" \\ \b \f \n \r \t, other control
// characters as \u00xx); every other byte, non-ASCII included, is copied as it
// is, so the caller must have checked that the text is valid UTF-8. For such
// text these are the bytes the JSON library prints.
void append_json_string(std::string_view text, std::string& out);

}  // namespace tovaline::core
