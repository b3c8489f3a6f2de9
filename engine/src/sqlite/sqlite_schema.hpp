#pragma once
// The SQLite schema of the checkpoint store, version by version.

namespace tovaline::sqlite {
class Database;
}

namespace tovaline::sqlite_schema {

// Applies every version the file lacks, in one write transaction (so two
// processes opening a new file at once apply each version exactly once).
void migrate(sqlite::Database& db);

}  // namespace tovaline::sqlite_schema
