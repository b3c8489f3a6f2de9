#include "list_cache_identity.hpp"

#include <libpq-fe.h>

#include <array>
#include <string_view>

#include "tovaline/core/json.hpp"

namespace tovaline::postgres {
namespace {

constexpr std::array<std::string_view, 8> kTargetSettings = {
    "service", "host", "hostaddr", "port", "dbname", "user", "options", "target_session_attrs"};

// As libpq reads a string given for dbname with expansion (the store's
// connections are made so): a conninfo string or URI, else a database name.
bool is_conninfo(std::string_view conn_str) {
    return conn_str.find('=') != std::string_view::npos || conn_str.starts_with("postgresql://") ||
           conn_str.starts_with("postgres://");
}

}  // namespace

std::string list_cache_identity(const std::string& conn_str) {
    json target = json::array();
    if (!is_conninfo(conn_str)) {
        target.push_back(json::array({"dbname", conn_str}));
        return "postgresql " + target.dump();
    }
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(conn_str.c_str(), &error);
    if (options == nullptr) {
        PQfreemem(error);
        return {};  // shares nothing, as a string no connection accepted would
    }
    for (const std::string_view setting : kTargetSettings) {
        for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
            if (setting == option->keyword && option->val != nullptr) target.push_back(json::array({setting, option->val}));
        }
    }
    PQconninfoFree(options);
    return "postgresql " + target.dump();
}

}  // namespace tovaline::postgres
