#pragma once
// Where a schema-driven provider's dialect and endpoint come from: one of the
// built-in schemas by name, or a schema file (JSON) that picks a dialect and
// overrides its base URL, paths, auth header and prefix, and static headers.

#include "schema_dialect.hpp"

#include <string>

namespace tovaline::http {

struct Schema {
    std::string name;
    const Dialect* dialect = nullptr;
    DialectDefaults endpoint;
};

// A built-in name ("openai", "openai-responses", "claude", "gemini") names that
// schema; anything else is read as a file path. A file that is missing,
// unreadable, not JSON, or not a valid schema throws std::invalid_argument
// naming the path.
Schema load_schema(const std::string& schema_path);

}  // namespace tovaline::http
