/*
 * Stateless helpers the dialects share to build request bodies and read replies: float-to-decimal
 * conversion, integer readers that clamp and fall back to 0, string readers that fall back to
 * empty, data: URL splitting, tool-argument conversion, system-text joining, event parsing with
 * the dialect named in errors, and merging of same-role turns.
 */
#include "schema_dialect.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "tovaline/core/message_text.hpp"

namespace tovaline::http {

// The shortest decimal that reads back as the float (0.7, not 0.699999988),
// as a double; both conversions ignore the process's locale.
json temperature_value(float temperature) {
    char text[32];
    // With no format given, to_chars writes the shortest text that reads back as this float: 0.7f
    // becomes "0.7", which from_chars reads as the double 0.7. If to_chars fails, the widened
    // float is kept.
    const auto [end, error] = std::to_chars(text, text + sizeof text, temperature);
    double value = static_cast<double>(temperature);
    if (error == std::errc()) std::from_chars(text, end, value);
    return value;
}

json arguments_object(const model::ToolCall& call) {
    // Empty arguments mean no arguments and become {} instead of an error.
    if (call.arguments.empty()) return json::object();
    json parsed = parse_json_or_discarded(call.arguments);
    // Valid JSON that is not an object, such as [1] or "x", is refused as well.
    if (parsed.is_discarded() || !parsed.is_object())
        throw std::invalid_argument("tool call " + core::quote(call.name) +
                                    " has arguments that are not a JSON object");
    return parsed;
}

std::string arguments_text(const json& arguments) {
    // A null value is sent as {}; dump() writes the compact form, so equal objects give equal
    // text.
    if (arguments.is_null()) return "{}";
    return arguments.dump();
}

std::string system_text(const model::CompletionParams& params) {
    std::string text;
    for (const model::ChatMessage& message : params.messages) {
        if (message.role != "system") continue;
        // The separator goes only between pieces: "a" and "b" give "a\n\nb", and an empty first
        // content adds none.
        if (!text.empty()) text += "\n\n";
        text += message.content;
    }
    return text;
}

std::int32_t int_member(const json& object, std::string_view name) {
    const json& value = member(object, name);
    // Unsigned values above INT32_MAX saturate to it, signed ones are clamped both ways
    // (-5000000000 gives INT32_MIN), and anything else, including floats, strings and null, reads
    // as 0.
    if (value.is_number_unsigned()) return static_cast<std::int32_t>(std::min<std::uint64_t>(value.get<std::uint64_t>(), INT32_MAX));
    if (!value.is_number_integer()) return 0;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value.get<std::int64_t>(), INT32_MIN, INT32_MAX));
}

std::optional<InlineData> inline_data(const std::string& url) {
    if (!url.starts_with("data:")) return std::nullopt;
    const auto semicolon = url.find(';');
    const auto comma = url.find(',');
    // The semicolon must come before the comma: "data:image/png;base64,AAA" gives media type
    // "image/png" (the 5 skips "data:") and the payload "AAA", returned undecoded.
    if (semicolon == std::string::npos || comma == std::string::npos || semicolon > comma) return std::nullopt;
    return InlineData{url.substr(5, semicolon - 5), url.substr(comma + 1)};
}

std::int32_t saturating_sum(std::int32_t a, std::int32_t b) {
    // Widening to 64 bits makes the sum exact before it is clamped: INT32_MAX + 1 gives INT32_MAX.
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(std::int64_t{a} + std::int64_t{b}, INT32_MIN, INT32_MAX));
}

const Dialect* find_dialect(std::string_view name) {
    // Compares each built-in dialect's name(), in this order, and returns the first whose name
    // matches.
    for (const Dialect* dialect :
         {&openai_chat_dialect(), &openai_responses_dialect(), &claude_dialect(), &gemini_dialect()})
        if (dialect->name() == name) return dialect;
    return nullptr;
}

std::string string_member(const json& object, std::string_view name) {
    const json& value = member(object, name);
    return value.is_string() ? value.get<std::string>() : std::string();
}

json parse_event_data(std::string_view dialect, const std::string& data) {
    try {
        return parse_json(data);
    } catch (const JSONTextError& error) {
        // Rethrown as std::runtime_error with the dialect in front, such as "claude: <parse error>
        // in a streamed event".
        throw std::runtime_error(std::string(dialect) + ": " + error.what() + " in a streamed event");
    }
}

void append_turn(json& turns, const std::string& role, const char* items_key, json items) {
    if (items.empty()) return;
    // When the last turn has the same role, the items are moved into its existing items_key array
    // and no new turn is started.
    if (!turns.empty() && turns.back()["role"] == role) {
        for (json& item : items) turns.back()[items_key].push_back(std::move(item));
    } else {
        turns.push_back({{"role", role}, {items_key, std::move(items)}});
    }
}

}  // namespace tovaline::http
