#pragma once
// Brings a store's SQLite schema up to date, once per open: the versions
// already applied are rows of the store's versions table, and every missing
// version runs in one write transaction, so two processes opening a new file at
// once apply each version exactly once, and an older engine refuses a schema
// newer than it knows.

#include <span>
#include <string>

#include "tovaline/checkpoint/schema_migration.hpp"

namespace tovaline::sqlite {

class Database;

// `versions_table` is a constant table name of the store (never outside text);
// `what` names the store in errors.
void migrate_schema(Database& db, const char* versions_table, std::span<const checkpoint::SchemaMigration> migrations,
                    const std::string& what);

}  // namespace tovaline::sqlite
