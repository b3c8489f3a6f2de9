/*
 * Brings a store's schema up to date in one write transaction, recording each applied migration's
 * version in the named table.
 */
#include "tovaline/sqlite/schema_migration.hpp"

#include <cstdint>
#include <mutex>

#include "tovaline/sqlite/database.hpp"

namespace tovaline::sqlite {

void migrate_schema(Database& db, const char* versions_table, std::span<const checkpoint::SchemaMigration> migrations,
                    const std::string& what) {
    const std::string table(versions_table);
    std::lock_guard lock(db.mutex());
    // Every migration and its version row commit together, or none of them do.
    Transaction transaction(db, Transaction::Kind::Write);
    db.exec(("CREATE TABLE IF NOT EXISTS " + table + " (v INTEGER PRIMARY KEY)").c_str());
    // coalesce reads an empty versions table as 0, so a fresh file counts as having none applied.
    Statement& applied_query = db.prepare("SELECT coalesce(max(v), 0) FROM " + table);
    applied_query.step();
    const int applied = static_cast<int>(applied_query.integer(0));
    applied_query.finish();
    checkpoint::apply_missing(applied, migrations, what, [&](const checkpoint::SchemaMigration& migration) {
        db.exec(migration.sql);
        db.prepare("INSERT INTO " + table + " (v) VALUES (?)").bind(1, std::int64_t{migration.version}).run();
    });
    transaction.commit();
}

}  // namespace tovaline::sqlite
