#include "tovaline/sqlite/database.hpp"

#include <sqlite3.h>

#include <chrono>
#include <limits>
#include <stdexcept>
#include <thread>

#include "tovaline/core/message_text.hpp"

namespace tovaline::sqlite {

Statement::~Statement() { sqlite3_finalize(statement_); }

void Statement::reset() noexcept {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
}

void Statement::finish() noexcept { sqlite3_reset(statement_); }

void Statement::check_bind(int rc) {
    if (rc != SQLITE_OK) db_.fail("binding a parameter");
}

Statement& Statement::bind(int index, std::string_view text) {
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw std::invalid_argument(db_.what_ + ": value too large to store (" + std::to_string(text.size()) +
                                    " bytes)");
    }
    // SQLITE_TRANSIENT: SQLite copies the bytes, so the caller's buffer may go.
    check_bind(sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
    return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
    check_bind(sqlite3_bind_int64(statement_, index, value));
    return *this;
}

Statement& Statement::bind_null(int index) {
    check_bind(sqlite3_bind_null(statement_, index));
    return *this;
}

bool Statement::step() {
    const int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    db_.fail("running a statement");
}

void Statement::run() {
    while (step()) {
    }
}

std::string Statement::text(int column) const {
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement_, column));
    const int size = sqlite3_column_bytes(statement_, column);
    return bytes == nullptr ? std::string() : std::string(bytes, static_cast<std::size_t>(size));
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(statement_, column); }

bool Statement::is_null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

Database::Database(const std::string& path, std::string_view what, OpenOptions options) : what_(what) {
    // SQLite reads the path as a C string: a NUL would open another file.
    if (path.find('\0') != std::string::npos) {
        throw std::invalid_argument(what_ + ": the path " + core::quote(path) + " contains a NUL character");
    }
    const int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        std::string message = what_ + ": cannot open " + core::quote(path) + ": " +
                              (db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
        sqlite3_close(db_);
        db_ = nullptr;
        throw std::runtime_error(message);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, options.busy_timeout_ms);
    try {
        // An in-memory database answers "memory" and stays so; a file switches to WAL.
        // SQLite answers BUSY at once, without consulting the busy handler, when
        // connections race to switch a new file's journal mode; retry within the
        // busy timeout like any other lock wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.busy_timeout_ms);
        for (;;) {
            const int mode_rc = sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
            if (mode_rc == SQLITE_OK) break;
            if ((mode_rc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) {
                throw std::runtime_error(what_ + ": " + sqlite3_errmsg(db_));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        exec("PRAGMA synchronous=FULL");
        exec("PRAGMA foreign_keys=ON");
    } catch (...) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

Database::~Database() {
    statements_.clear();  // statements are finalised before the connection closes
    sqlite3_close(db_);
}

void Database::exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::string message = what_ + ": " + (error != nullptr ? error : sqlite3_errmsg(db_));
        sqlite3_free(error);
        throw std::runtime_error(message);
    }
}

Statement& Database::prepare(const std::string& sql) {
    auto found = statements_.find(sql);
    if (found != statements_.end()) {
        found->second->reset();
        return *found->second;
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &statement,
                           nullptr) != SQLITE_OK) {
        fail("preparing a statement");
    }
    auto owned = std::unique_ptr<Statement>(new Statement(*this, statement));
    return *statements_.emplace(sql, std::move(owned)).first->second;
}

void Database::fail(std::string_view doing) const {
    throw std::runtime_error(what_ + ": " + std::string(doing) + " failed: " + sqlite3_errmsg(db_));
}

Transaction::Transaction(Database& db, Kind kind) : db_(db) {
    db_.exec(kind == Kind::Write ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::~Transaction() {
    if (!open_) return;
    try {
        db_.exec("ROLLBACK");
    } catch (...) {
        // The connection rolled the transaction back already (SQLite does so on
        // some errors); nothing is left to undo.
    }
}

void Transaction::commit() {
    db_.exec("COMMIT");
    open_ = false;
}

}  // namespace tovaline::sqlite
