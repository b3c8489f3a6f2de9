#pragma once
// A connection pooler in transaction mode (PgBouncer, started by
// scripts/pooler-start) in front of the test cluster, for the life of the test
// process: one server session per database, which every client's
// transactions take turns on. Absent when PgBouncer is not installed.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "postgres/test_cluster.hpp"

namespace tovaline::testing {

class ThrowawayPooler {
public:
    explicit ThrowawayPooler(const std::string& cluster) {
        const std::string output = run_and_read((scripts_dir() / "pooler-start").string() + " '" + cluster + "'");
        uri_ = value_of(output, "TOVALINE_TEST_POOLER_URI=");
        dir_ = value_of(output, "TOVALINE_TEST_POOLER_DIR=");
    }
    ~ThrowawayPooler() {
        try {
            run_and_read((scripts_dir() / "pooler-stop").string() + " '" + dir_ + "'");
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s\n", error.what());
        }
    }
    ThrowawayPooler(const ThrowawayPooler&) = delete;
    ThrowawayPooler& operator=(const ThrowawayPooler&) = delete;

    const std::string& uri() const { return uri_; }

private:
    std::string uri_;
    std::string dir_;
};

inline bool pooler_installed() {
    return std::system("command -v pgbouncer >/dev/null 2>&1 || test -x /usr/sbin/pgbouncer") == 0;
}

// The pooler's URI for database `name` of the test cluster; nullopt without PgBouncer.
inline std::optional<std::string> pooled_uri(const std::string& database) {
    if (!pooler_installed()) return std::nullopt;
    static ThrowawayPooler pooler(cluster_uri());
    return uri_with_database(pooler.uri(), database);
}

}  // namespace tovaline::testing
