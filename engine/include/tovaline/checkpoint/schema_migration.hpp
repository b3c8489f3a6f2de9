#pragma once
// The numbered schema versions a store's database goes through. The applied
// versions are recorded in tovaline_checkpoint_migrations, so a later engine
// migrates an existing file or database forward and an older engine refuses a
// schema newer than it knows.

#include <span>
#include <stdexcept>
#include <string>

namespace tovaline::checkpoint {

struct SchemaMigration {
    int version;
    const char* sql;  // statements without parameters
};

// The latest version among `migrations` (listed in ascending order).
inline int latest_version(std::span<const SchemaMigration> migrations) {
    return migrations.empty() ? 0 : migrations.back().version;
}

inline void check_not_newer(int applied, std::span<const SchemaMigration> migrations, const std::string& what) {
    if (applied > latest_version(migrations)) {
        throw std::runtime_error(what + ": the database schema is version " + std::to_string(applied) +
                                 ", newer than this engine supports (" +
                                 std::to_string(latest_version(migrations)) + ")");
    }
}

// Refuses a schema newer than `migrations` know, then hands every version after
// `applied` to `apply` (which runs its SQL and records the version), oldest first.
template <class Apply>
void apply_missing(int applied, std::span<const SchemaMigration> migrations, const std::string& what, Apply&& apply) {
    check_not_newer(applied, migrations, what);
    for (const SchemaMigration& migration : migrations) {
        if (migration.version > applied) apply(migration);
    }
}

}  // namespace tovaline::checkpoint
