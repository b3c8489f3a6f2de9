/*
 * Resolves an endpoint description for a model service. A dialect name given in place of a path
 * maps straight to that dialect's defaults; anything else is read as a small JSON file. The file
 * must hold an object with only known members and a required dialect. Each string it sets
 * overrides the dialect default of the same name, and its headers replace default headers whose
 * names match ignoring ASCII case. Every problem is raised as invalid_argument naming the quoted
 * path.
 */
#include "schema_file.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "tovaline/core/ascii_case.hpp"
#include "tovaline/core/message_text.hpp"

namespace tovaline::http {

namespace {

// A schema is a few lines; anything far larger is not one.
constexpr std::uintmax_t kMaxSchemaFileBytes = 1024 * 1024;

// Marked noreturn, so callers can end a failing branch with it.
[[noreturn]] void bad_schema(const std::string& path, const std::string& problem) {
    throw std::invalid_argument("schema file " + core::quote(path) + ": " + problem);
}

std::string read_file(const std::string& path) {
    std::error_code error;
    // Sizing first makes a missing path or a too-large file fail before any read.
    const auto size = std::filesystem::file_size(path, error);
    if (error) bad_schema(path, "cannot be read (" + error.message() + ")");
    if (size > kMaxSchemaFileBytes) bad_schema(path, "is larger than " + std::to_string(kMaxSchemaFileBytes) + " bytes");
    std::ifstream in(path, std::ios::binary);
    if (!in) bad_schema(path, "cannot be opened");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // bad() catches a failure during the read; reaching the end of the file is not one.
    if (in.bad()) bad_schema(path, "cannot be read");
    return text;
}

// An absent or null member gives the fallback, and any other non-string is an error. An empty
// string is returned as it is, so it can clear a default such as auth_prefix.
std::string text_member(const std::string& path, const json& schema, const char* name, std::string fallback) {
    const json& value = member(schema, name);
    if (value.is_null()) return fallback;
    if (!value.is_string()) bad_schema(path, std::string("\"") + name + "\" must be a string");
    return value.get<std::string>();
}

}  // namespace

Schema load_schema(const std::string& schema_path) {
    // A name find_dialect knows is checked before the file system, so a file named exactly like a
    // dialect is never read.
    if (const Dialect* dialect = find_dialect(schema_path))
        return Schema{schema_path, dialect, dialect->defaults()};

    json schema;
    try {
        schema = parse_json(read_file(schema_path));
    } catch (const JSONTextError& error) {
        bad_schema(schema_path, std::string("is not valid JSON (") + error.what() + ")");
    }
    if (!schema.is_object()) bad_schema(schema_path, "must hold a JSON object");

    // Unknown members are rejected, so a misspelt key fails instead of being silently ignored.
    static const char* const kKnown[] = {"name",        "dialect",     "base_url", "complete_path",
                                         "stream_path", "auth_header", "auth_prefix", "headers"};
    for (const auto& [key, value] : schema.items()) {
        if (std::find(std::begin(kKnown), std::end(kKnown), key) == std::end(kKnown))
            bad_schema(schema_path, "unknown member \"" + key + "\"");
    }

    const std::string dialect_name = text_member(schema_path, schema, "dialect", "");
    // An empty string counts as missing.
    if (dialect_name.empty()) bad_schema(schema_path, "\"dialect\" is required");
    const Dialect* dialect = find_dialect(dialect_name);
    if (dialect == nullptr)
        bad_schema(schema_path, "unknown dialect \"" + dialect_name +
                                    "\" (known: openai, openai-responses, claude, gemini)");

    // The name defaults to the file's stem: "/etc/x/local.json" gives "local".
    Schema result{text_member(schema_path, schema, "name", std::filesystem::path(schema_path).stem().string()),
                  dialect, dialect->defaults()};
    DialectDefaults& endpoint = result.endpoint;
    endpoint.base_url = text_member(schema_path, schema, "base_url", endpoint.base_url);
    endpoint.complete_path = text_member(schema_path, schema, "complete_path", endpoint.complete_path);
    endpoint.stream_path = text_member(schema_path, schema, "stream_path", endpoint.stream_path);
    endpoint.auth_header = text_member(schema_path, schema, "auth_header", endpoint.auth_header);
    endpoint.auth_prefix = text_member(schema_path, schema, "auth_prefix", endpoint.auth_prefix);
    if (const json& headers = member(schema, "headers"); !headers.is_null()) {
        if (!headers.is_object()) bad_schema(schema_path, "\"headers\" must be an object of strings");
        for (const auto& [name, value] : headers.items()) {
            if (!value.is_string()) bad_schema(schema_path, "header \"" + name + "\" must be a string");
            // A header the file sets replaces the dialect's header of that name.
            std::erase_if(endpoint.headers, [&](const auto& header) { return core::equal_ignoring_ascii_case(header.first, name); });
            // The header is appended after any match is erased. If the file holds two keys
            // differing only in case, only the later one survives.
            endpoint.headers.emplace_back(name, value.get<std::string>());
        }
    }
    return result;
}

}  // namespace tovaline::http
