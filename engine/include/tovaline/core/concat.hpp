#pragma once
// Text joined from pieces (a record's name and the part being read, a URL from
// its host): one string sized once for all of them. Besides saving the copies
// of a chain of `+`, it keeps g++ 12 from reporting a write past the end of a
// string (-Warray-bounds, -Wstringop-overread) where it inlines such a chain
// that starts with a std::string made from a view: a false report, but one
// that would hide a true one among the build's warnings.

#include <string>
#include <string_view>

namespace tovaline::core {

template <class... Pieces>
std::string concat(const Pieces&... pieces) {
    std::string text;
    text.reserve((std::string_view(pieces).size() + ...));
    (text.append(std::string_view(pieces)), ...);
    return text;
}

}  // namespace tovaline::core
