/*
 * Opens the SQLite file holding context history, artifacts, dispatch receipts and outcomes, and
 * brings it to the single schema version listed here.
 */
#include "context_schema.hpp"

#include <array>

#include "tovaline/sqlite/schema_migration.hpp"

namespace tovaline::context::detail {
namespace {

// History rows are keyed by owner, feed and sequence, so a feed holds at most one record per
// sequence. Dispatch receipts and outcomes are keyed by dispatch_id alone.
constexpr std::array<checkpoint::SchemaMigration, 1> kMigrations{{
    {1, R"sql(
CREATE TABLE tovaline_context_history (
    owner_id TEXT NOT NULL,
    feed_id TEXT NOT NULL,
    sequence INTEGER NOT NULL,
    record_id TEXT NOT NULL,
    record TEXT NOT NULL,
    PRIMARY KEY (owner_id, feed_id, sequence)
);
CREATE TABLE tovaline_context_artifacts (
    owner_id TEXT NOT NULL,
    artifact_id TEXT NOT NULL,
    artifact TEXT NOT NULL,
    PRIMARY KEY (owner_id, artifact_id)
);
CREATE TABLE tovaline_dispatch_receipts (
    dispatch_id TEXT NOT NULL PRIMARY KEY,
    receipt_id TEXT NOT NULL,
    receipt TEXT NOT NULL
);
CREATE TABLE tovaline_dispatch_outcomes (
    dispatch_id TEXT NOT NULL PRIMARY KEY,
    outcome_id TEXT NOT NULL,
    outcome TEXT NOT NULL
);
)sql"},
}};

}  // namespace

std::unique_ptr<sqlite::Database> open_context_database(const std::string& path, std::string_view what) {
    auto db = std::make_unique<sqlite::Database>(path, what);
    // Migration runs on every open, before the database is handed to the caller.
    sqlite::migrate_schema(*db, "tovaline_context_migrations", kMigrations, std::string(what));
    return db;
}

}  // namespace tovaline::context::detail
