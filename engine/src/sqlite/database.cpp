#include "tovaline/sqlite/database.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>

#include "tovaline/core/blocking_region.hpp"
#include "tovaline/core/cancel_token.hpp"
#include "tovaline/core/message_text.hpp"
#include "tovaline/core/run_cancellation.hpp"
#include "tovaline/core/wait_probe.hpp"
#include "fork_handling.hpp"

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

Statement& Statement::bind_text(int index, std::string_view text, void (*keep)(void*)) {
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw std::invalid_argument(db_.what_ + ": value too large to store (" + std::to_string(text.size()) +
                                    " bytes)");
    }
    check_bind(sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), keep));
    return *this;
}

// SQLITE_TRANSIENT: SQLite copies the bytes, so the caller's buffer may go.
Statement& Statement::bind(int index, std::string_view text) { return bind_text(index, text, SQLITE_TRANSIENT); }

// SQLITE_STATIC: SQLite reads the caller's bytes where they are; the next use
// of the statement clears the binding before they could go.
Statement& Statement::bind_unowned(int index, std::string_view text) { return bind_text(index, text, SQLITE_STATIC); }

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

namespace {

// A lock wait tries again after 0.1 ms (or the connection's longest pause, if
// shorter), then after pauses that double up to its longest pause (1 ms
// unless opened otherwise): SQLite gives no signal when another connection
// lets go of the file's lock, so the waiter looks again, and a lock released
// is taken within about that pause. (SQLite's own busy handler sleeps up to
// 100 ms between looks.)
constexpr std::chrono::microseconds kFirstLockPause{100};
// A wait that begins after its run was cancelled is one of the run's last
// saves, which keep what the run finished: it waits out the short write
// transactions of the file's other connections (another run's save, the
// store's own claim keeper renewing its claims) for this long, and no longer,
// so a cancelled run still returns promptly behind a lock held for long.
constexpr std::chrono::milliseconds kCancelledRunLockGrace{250};

}  // namespace

Database::Database(const std::string& path, std::string_view what, OpenOptions options)
    : what_(what), busy_timeout_(options.busy_timeout), longest_lock_pause_(options.longest_lock_pause) {
    // SQLite reads the path as a C string: a NUL would open another file.
    if (path.find('\0') != std::string::npos) {
        throw std::invalid_argument(what_ + ": the path " + core::quote(path) + " contains a NUL character");
    }
    check_sqlite_is_usable(what_);
    const std::string cannot_open = what_ + ": cannot open " + core::quote(path) + ": ";
    const auto refuse = [&](const std::string& why) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw std::runtime_error(cannot_open + why);
    };
    constexpr const char* kTheParentsFile =
        "the parent of this forked process had the file open at the fork, and SQLite in the child counts the "
        "parent's locks on it as its own, so this connection would go without them: close the parent's store "
        "before forking, or open another file";
    // Refused before SQLite looks at its record of the file, where the path
    // names it; a URI names it only once SQLite has read it.
    if (open_in_the_parent(path)) refuse(kTheParentsFile);
    // Through the file system that is SQLite's default at this open: a VFS of
    // the engine's own would have to wrap whichever was the default when it was
    // made, and would call into it after its owner had taken it away.
    const int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) refuse(db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    const char* file = sqlite3_db_filename(db_, "main");
    if (file != nullptr && open_in_the_parent(file)) refuse(kTheParentsFile);
    // Before the first statement takes a lock on the file: a child forked from
    // now on knows its parent has it open.
    record_open_file(this, file);
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_handler(db_, &Database::wait_for_lock, this);
    try {
        set_journal_mode();
        exec("PRAGMA synchronous=FULL");
        exec("PRAGMA foreign_keys=ON");
    } catch (...) {
        sqlite3_close(db_);
        db_ = nullptr;
        forget_open_file(this);
        throw;
    }
}

bool Database::in_file() const noexcept {
    const char* file = sqlite3_db_filename(db_, "main");
    return file != nullptr && *file != '\0';
}

std::string Database::file() const {
    const char* file = sqlite3_db_filename(db_, "main");
    return file != nullptr ? file : "";
}

void Database::set_journal_mode() {
    // An in-memory database answers "memory" and stays so; a file switches to WAL.
    // SQLite answers BUSY at once, without consulting the busy handler, when
    // connections race to switch a new file's journal mode; wait for it as for
    // any other lock.
    const auto read_mode = [](void* wal, int columns, char** values, char**) {
        *static_cast<bool*>(wal) = columns == 1 && values[0] != nullptr && std::string_view(values[0]) == "wal";
        return 0;
    };
    for (int attempts = 0;; ++attempts) {
        const int rc = sqlite3_exec(db_, "PRAGMA journal_mode=WAL", read_mode, &write_ahead_log_, nullptr);
        if (rc == SQLITE_OK) return;
        if ((rc & 0xff) != SQLITE_BUSY || !pause_for_lock(attempts)) fail("switching to write-ahead logging");
    }
}

int Database::wait_for_lock(void* database, int attempts) noexcept {
    try {
        return static_cast<Database*>(database)->pause_for_lock(attempts) ? 1 : 0;
    } catch (...) {
        return 0;  // the call fails as busy rather than unwinding through SQLite
    }
}

bool Database::pause_for_lock(int attempts) {
    const core::BlockingRegion waiting;  // a run pool may add a thread beside this one
    const auto now = std::chrono::steady_clock::now();
    if (attempts == 0) {
        lock_wait_started_ = now;
        lock_wait_probed_ = now;
        lock_wait_cancelled_ = false;
    }
    // A caller that listens while it waits (a synchronous run hearing Ctrl-C)
    // is looked at as in any other wait: its probe stops the run through the
    // token this wait watches.
    if (const core::WaitProbe* probe = core::WaitProbe::current();
        probe != nullptr && now - lock_wait_probed_ >= core::kWaitProbeInterval) {
        probe->run();
        lock_wait_probed_ = now;
    }
    const auto left = std::min(lock_wait_started_ + busy_timeout_, lock_waits_until_) - now;
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    const auto pause = std::min<std::chrono::steady_clock::duration>(
        {kFirstLockPause * (1 << std::min(attempts, 5)), longest_lock_pause_, left});
    const std::shared_ptr<core::CancelToken>& cancel = core::RunCancellationScope::current();
    if (!cancel) {
        std::this_thread::sleep_for(pause);
        return true;
    }
    if (attempts == 0) lock_wait_after_cancel_ = cancel->is_cancelled();
    if (lock_wait_after_cancel_ && now - lock_wait_started_ < kCancelledRunLockGrace) {
        std::this_thread::sleep_for(pause);
        return true;
    }
    if (cancel->wait_for(pause)) {
        lock_wait_cancelled_ = true;
        return false;
    }
    return true;
}

std::string Database::take_error_message() {
    if (!lock_wait_cancelled_) return sqlite3_errmsg(db_);
    lock_wait_cancelled_ = false;
    return "run cancelled while waiting for a lock on the database held by another connection";
}

Database::~Database() {
    if (mutex_.inherited()) {
        // In a forked child: closing would release the file's locks and may
        // checkpoint or delete the write-ahead log the parent still writes to.
        // The connection and its statements are left to the process's end.
        for (auto& [sql, statement] : statements_) static_cast<void>(statement.release());
        return;
    }
    statements_.clear();  // statements are finalised before the connection closes
    sqlite3_close(db_);
    // Once closed: a child forked before then still knows the file as its parent's.
    forget_open_file(this);
}

void Database::exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        throw std::runtime_error(what_ + ": " + take_error_message());
    }
}

void Database::exec_kept(std::string_view sql) {
    Statement& statement = prepare(sql);
    const int rc = sqlite3_step(statement.statement_);
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) {
        statement.finish();
        return;
    }
    const std::string message = take_error_message();  // before the reset, which may clear it
    statement.finish();
    throw std::runtime_error(what_ + ": " + message);
}

void Database::wait_for_disk_on_commit(bool wait) {
    // Without a write-ahead log a commit that does not wait is not whole after a crash.
    if (!write_ahead_log_) wait = true;
    if (wait == waits_for_disk_) return;
    exec_kept(wait ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
    waits_for_disk_ = wait;
}

void Database::sync_log() {
    sqlite3_file* log = nullptr;
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK || log == nullptr ||
        log->pMethods == nullptr) {
        return;  // no log open: every commit went to the database file, synced
    }
    const int rc = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
    if (rc != SQLITE_OK) throw std::runtime_error(what_ + ": syncing the write-ahead log: " + sqlite3_errstr(rc));
}

Statement& Database::prepare(std::string_view sql) {
    RecentStatement& recent = recent_[(reinterpret_cast<std::uintptr_t>(sql.data()) >> 3) % recent_.size()];
    if (recent.at == sql.data() && *recent.text == sql) {
        recent.statement->reset();
        return *recent.statement;
    }
    auto found = statements_.find(sql);
    if (found == statements_.end()) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &statement,
                               nullptr) != SQLITE_OK) {
            fail("preparing a statement");
        }
        found = statements_.emplace(sql, std::unique_ptr<Statement>(new Statement(*this, statement))).first;
    }
    recent = RecentStatement{sql.data(), &found->first, found->second.get()};
    found->second->reset();
    return *found->second;
}

std::int64_t Database::changes() const noexcept { return sqlite3_changes64(db_); }

std::int64_t Database::data_version() {
    Statement& version = prepare("PRAGMA data_version");
    if (!version.step()) fail("reading the data version");
    const std::int64_t value = version.integer(0);
    version.finish();
    return value;
}

void Database::fail(std::string_view doing) {
    const bool cancelled = lock_wait_cancelled_;
    const std::string message = take_error_message();
    if (cancelled) throw std::runtime_error(what_ + ": " + message);
    throw std::runtime_error(what_ + ": " + std::string(doing) + " failed: " + message);
}

Transaction::Transaction(Database& db, Kind kind) : db_(db) {
    db_.exec_kept(kind == Kind::Write ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::~Transaction() {
    if (!open_) return;
    try {
        db_.exec_kept("ROLLBACK");
    } catch (...) {
        // The connection rolled the transaction back already (SQLite does so on
        // some errors); nothing is left to undo.
    }
}

void Transaction::commit() {
    db_.exec_kept("COMMIT");
    open_ = false;
}

}  // namespace tovaline::sqlite
