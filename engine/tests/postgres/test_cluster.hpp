#pragma once
// The PostgreSQL server the tests use: the URI in TOVALINE_TEST_PG_URI (set by
// scripts/with-postgres, which `make test` runs the tests under), or else a
// throwaway cluster started for this process by scripts/postgres-start and
// stopped when the process exits. Each test gets a database of its own.

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace tovaline::testing {

inline std::string run_and_read(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    if (::pclose(pipe) != 0) throw std::runtime_error(command + " failed");
    return output;
}

inline std::filesystem::path scripts_dir() { return TOVALINE_SCRIPTS_DIR; }

// The value of `key` (as "KEY=") in the assignments a start script printed.
inline std::string value_of(const std::string& output, const std::string& key) {
    const std::size_t at = output.find(key);
    if (at == std::string::npos) throw std::runtime_error("the start script printed no " + key);
    const std::size_t end = output.find('\n', at);
    return output.substr(at + key.size(), end - at - key.size());
}

// A cluster of its own, started by scripts/postgres-start and stopped (and
// removed) at destruction or by stop().
class ThrowawayCluster {
public:
    ThrowawayCluster() {
        const std::string output = run_and_read(scripts_dir() / "postgres-start");
        uri_ = value_of(output, "TOVALINE_TEST_PG_URI=");
        dir_ = value_of(output, "TOVALINE_TEST_PG_DIR=");
    }
    ~ThrowawayCluster() {
        try {
            stop();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s\n", error.what());
        }
    }
    ThrowawayCluster(const ThrowawayCluster&) = delete;
    ThrowawayCluster& operator=(const ThrowawayCluster&) = delete;

    const std::string& uri() const { return uri_; }
    // pg_ctl restart with "fast" or "immediate", back on the same port.
    void restart(const std::string& mode) const { run_and_read(script("postgres-restart") + " " + mode); }
    void stop() const { run_and_read(script("postgres-stop")); }

private:
    std::string script(const char* name) const { return (scripts_dir() / name).string() + " '" + dir_ + "'"; }
    std::string uri_;
    std::string dir_;
};

inline const std::string& cluster_uri() {
    static const std::string uri = [] {
        if (const char* given = std::getenv("TOVALINE_TEST_PG_URI"); given != nullptr && *given != '\0') {
            return std::string(given);
        }
        static ThrowawayCluster cluster;
        return cluster.uri();
    }();
    return uri;
}

// The cluster URI with another database name (the URI form is
// postgresql://user@host:port/dbname[?params]).
inline std::string uri_with_database(const std::string& uri, const std::string& database) {
    const std::size_t authority = uri.find("://");
    const std::size_t slash = uri.find('/', authority + 3);
    const std::size_t query = uri.find('?', authority + 3);
    const std::string base = uri.substr(0, std::min(slash, query));
    const std::string rest = query == std::string::npos ? std::string() : uri.substr(query);
    return base + "/" + database + rest;
}

// Runs one statement as the cluster's superuser on `uri`.
inline void admin_exec(const std::string& uri, const std::string& sql) {
    PGconn* conn = PQconnectdb(uri.c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        std::string message = PQerrorMessage(conn);
        PQfinish(conn);
        throw std::runtime_error("admin connection failed: " + message);
    }
    PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
    PGresult* result = PQexec(conn, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    std::string message = PQerrorMessage(conn);
    PQclear(result);
    PQfinish(conn);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) throw std::runtime_error(sql + ": " + message);
}

// Runs a query returning one value.
inline std::string admin_query(const std::string& uri, const std::string& sql) {
    PGconn* conn = PQconnectdb(uri.c_str());
    PGresult* result = PQexec(conn, sql.c_str());
    std::string value = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0
                            ? std::string(PQgetvalue(result, 0, 0))
                            : std::string();
    std::string message = PQerrorMessage(conn);
    PQclear(result);
    PQfinish(conn);
    if (!message.empty()) throw std::runtime_error(sql + ": " + message);
    return value;
}

// A fresh database on the test cluster, dropped (sessions and all) at the end.
class TestDatabase {
public:
    TestDatabase() {
        static std::atomic<int> counter{0};
        name_ = "tovaline_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
        admin_exec(cluster_uri(), "CREATE DATABASE " + name_);
        uri_ = uri_with_database(cluster_uri(), name_);
    }
    ~TestDatabase() {
        try {
            admin_exec(cluster_uri(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s\n", error.what());
        }
    }
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    const std::string& uri() const { return uri_; }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    std::string uri_;
};

}  // namespace tovaline::testing
