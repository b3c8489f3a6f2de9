#pragma once
// How text from outside (node, channel and thread names, ids, paths) is written
// inside an engine message. An exception's what() is a C string, so a NUL in a
// name would cut the message there; a newline or an escape sequence would forge
// or garble it. Every such byte is written as \xhh instead, so the message is
// whole, printable and valid UTF-8, and an ordinary name reads exactly as typed.

#include <cstddef>
#include <string>
#include <string_view>

namespace tovaline::core {

// Copy of `text` with control characters (C0, DEL, C1) and every byte that is
// not part of well-formed UTF-8 written as \xhh; other characters are kept.
std::string printable(std::string_view text);

// Copy of `text` with every byte outside 0x20..0x7e written as \xhh (non-ASCII
// text included, byte by byte): for text whose encoding is unknown.
std::string printable_ascii(std::string_view text);

// `text` as printable() writes it, between single quotes: how a message names a
// node, channel, thread or anything else the user chose.
std::string quote(std::string_view text);

// Longest piece of outside text (a server's error body) quoted in a message.
inline constexpr std::size_t kMaxQuotedBytes = 512;

// At most kMaxQuotedBytes of `text`, cut at a character boundary and marked
// "..." when cut, with control characters shown as spaces. Redact secrets
// before, never after: a cut could leave a part of one that no longer matches.
std::string shortened(std::string_view text);

}  // namespace tovaline::core
