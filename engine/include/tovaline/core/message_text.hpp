#pragma once
// How text from outside (node, channel and thread names, ids, paths) is written
// inside an engine message. An exception's what() is a C string, so a NUL in a
// name would cut the message there; a newline or an escape sequence would forge
// or garble it. Every such byte is written as \xhh instead, so the message is
// whole, printable and valid UTF-8, and an ordinary name reads exactly as typed.

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace tovaline::core {

// A C0 control character (NUL included) or DEL: a byte that, inside a name
// handed on, could cut it short, forge a line or send a terminal escape.
constexpr bool is_ascii_control(unsigned char byte) noexcept { return byte < 0x20 || byte == 0x7f; }

// Whether `text` holds such a byte.
bool holds_control_character(std::string_view text) noexcept;

// Copy of `text` with control characters (C0, DEL, C1) and every byte that is
// not part of well-formed UTF-8 written as \xhh; other characters are kept.
std::string printable(std::string_view text);

// Copy of `text` with every byte outside 0x20..0x7e written as \xhh (non-ASCII
// text included, byte by byte): for text whose encoding is unknown.
std::string printable_ascii(std::string_view text);

// `text` as printable() writes it, between single quotes: how a message names a
// node, channel, thread or anything else the user chose.
std::string quote(std::string_view text);

// `noun` after its indefinite article: "a dict", "an array", "an ExecutableKind".
// Chosen by the first letter, which serves the names of types, classes and
// JSON kinds that messages give.
std::string with_article(std::string_view noun);

// Longest piece of a peer's text (a server's error, say) that a message quotes.
inline constexpr std::size_t kMaxQuotedBytes = 512;

// At most `max_bytes` of `text`, cut at a character boundary and followed by
// "..." when cut, with control characters shown as spaces: a peer's own account
// of a failure, fit to end an engine message. Redact secrets before, not after.
std::string excerpt(std::string_view text, std::size_t max_bytes = kMaxQuotedBytes);

// At most `max_bytes` of `text`, cut at a character boundary and followed by
// "..." when cut, then written as printable() writes it: quoted text that must
// stay one line and short, and whose control characters are shown, not lost.
std::string printable_excerpt(std::string_view text, std::size_t max_bytes = kMaxQuotedBytes);

// The first paragraph of a failure's text ("unknown error" for what is not a
// std::exception): errors from Python append their traceback after a blank
// line, which a record of the failure does not keep.
std::string failure_summary(std::exception_ptr error);

}  // namespace tovaline::core
