#pragma once
// A thin, safe layer over one SQLite connection: prepared statements with bound
// parameters only, transactions that roll back unless committed, and errors as
// std::runtime_error carrying SQLite's message.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include "tovaline/core/cancellable_mutex.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tovaline::sqlite {

class Database;

// One prepared statement, reset and cleared between uses. Parameters are bound
// by position (1-based); text is bound with its length, so any bytes survive.
class Statement {
public:
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, std::string_view text);
    // Binds text without copying it (a large value): the caller keeps the
    // bytes unchanged until the statement has run.
    Statement& bind_unowned(int index, std::string_view text);
    Statement& bind(int index, std::int64_t value);
    Statement& bind_null(int index);

    // Advances to the next row; false when there are no more.
    bool step();
    // Runs a statement that returns no rows.
    void run();
    // Ends a use early (a lookup that read the one row it needed), so the
    // statement holds no lock until it is next prepared.
    void finish() noexcept;

    std::string text(int column) const;
    std::int64_t integer(int column) const;
    bool is_null(int column) const;

private:
    friend class Database;
    Statement(Database& db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}
    void reset() noexcept;
    void check_bind(int rc);
    Statement& bind_text(int index, std::string_view text, void (*keep)(void*));

    Database& db_;
    sqlite3_stmt* statement_;
};

// Options every store connection gets: write-ahead logging (file databases) so
// readers and one writer in several processes share the file, a bounded wait
// for another connection's lock, and synchronous commits so a returned write
// has reached the disk (unless the caller asks otherwise: wait_for_disk_on_commit).
struct OpenOptions {
    std::chrono::milliseconds busy_timeout{30000};
    // The longest pause between looks at a lock another connection holds.
    // SQLite's write lock has no queue: a writer that commits and begins
    // again at once takes it back within microseconds, so a waiter that
    // looks less often than that gap may never get it.
    std::chrono::microseconds longest_lock_pause{1000};
};

class Database {
public:
    // Opens (and creates if missing) `path`; ":memory:" gives a private database.
    // Throws std::runtime_error naming `what` and the path when it cannot open.
    Database(const std::string& path, std::string_view what, OpenOptions options = {});
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs SQL text without parameters (schema statements, pragmas).
    void exec(const char* sql);
    // Runs one statement without parameters kept prepared, as prepare() keeps
    // them: the statements every transaction runs (BEGIN, COMMIT, savepoints)
    // are parsed once per connection instead of at each use. Fails as exec().
    void exec_kept(std::string_view sql);

    // A statement prepared once per connection and reused, reset for this use;
    // valid until the next prepare of the same text (callers hold the lock).
    // Found by its text without copying it.
    Statement& prepare(std::string_view sql);

    // Rows the last finished INSERT, UPDATE or DELETE wrote (an upsert whose
    // update's condition failed wrote none).
    std::int64_t changes() const noexcept;
    // Changes as soon as another connection (in this process or another)
    // commits to the database; this connection's own commits leave it as it
    // is. Inside a transaction, it is as of the transaction's start.
    std::int64_t data_version();

    // Serialises every use of the connection: hold it for the whole of an
    // operation, transaction included. A run waiting for it while another
    // holds it (perhaps through a lock wait of up to the busy timeout) stops
    // waiting when its stop is heard, with the store's cancellation error.
    core::CancellableMutex& mutex() noexcept { return mutex_; }

    // Whether the next commits wait for the disk (the default) or only for the
    // operating system: a commit that does not wait survives the process dying
    // at any moment, but not a power failure until sync_log() has returned.
    // Between transactions or inside one, before its commit. Only a database
    // with a write-ahead log commits without waiting.
    void wait_for_disk_on_commit(bool wait);

    // Brings every commit made so far to the disk: syncs the write-ahead log
    // (a database without one has nothing waiting).
    void sync_log();

    // Whether the database lives in a file, so that another connection (a
    // restarted process) opening the same path finds what was written: false
    // for ":memory:" and "" (a private temporary database).
    bool in_file() const noexcept;
    // The full path of the file SQLite opened (a URI's file too); empty when not in a file.
    std::string file() const;

    // Bounds the waits for another connection's lock, until the scope ends,
    // by `until` as well as by the busy timeout: a call that would wait past
    // it fails as busy (`until` now: it does not wait at all). The caller holds
    // mutex().
    class LockWaitsUntil {
    public:
        LockWaitsUntil(Database& db, std::chrono::steady_clock::time_point until) : db_(db) {
            db_.lock_waits_until_ = until;
        }
        ~LockWaitsUntil() { db_.lock_waits_until_ = std::chrono::steady_clock::time_point::max(); }
        LockWaitsUntil(const LockWaitsUntil&) = delete;
        LockWaitsUntil& operator=(const LockWaitsUntil&) = delete;

    private:
        Database& db_;
    };

    // Throws std::runtime_error for the failed call: SQLite's message, or that
    // the run was cancelled while the call waited for a lock.
    [[noreturn]] void fail(std::string_view doing);

private:
    friend class Statement;
    // SQLite's busy handler: called while another connection holds the lock this
    // one needs, `attempts` being the calls so far in this wait.
    static int wait_for_lock(void* database, int attempts) noexcept;
    // Pauses before the next attempt at the lock; false to give up (the busy
    // timeout is spent or the calling run was cancelled).
    bool pause_for_lock(int attempts);
    void set_journal_mode();
    std::string take_error_message();

    sqlite3* db_ = nullptr;
    std::string what_;
    std::chrono::milliseconds busy_timeout_;
    std::chrono::microseconds longest_lock_pause_;
    std::chrono::steady_clock::time_point lock_waits_until_ = std::chrono::steady_clock::time_point::max();
    std::chrono::steady_clock::time_point lock_wait_started_;
    std::chrono::steady_clock::time_point lock_wait_probed_;  // the waiting thread's probe last ran
    bool lock_wait_cancelled_ = false;  // the last lock wait ended by cancellation
    bool lock_wait_after_cancel_ = false;  // the current lock wait began under a cancelled run
    bool write_ahead_log_ = false;      // the file switched to write-ahead logging
    bool waits_for_disk_ = true;        // what synchronous= was last set to
    core::CancellableMutex mutex_{"a SQLite store", core::InForkedChild::refuse,
                                  what_ + ": run cancelled while waiting for a lock on the database held by another run"};
    // Keyed by text, looked up by a view of it (no copy per use).
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, std::unique_ptr<Statement>, TextHash, std::equal_to<>> statements_;
    // The statements last found, by where their text lies: most texts are
    // constants whose address never changes, and comparing the bytes is far
    // cheaper than hashing them (a run looks statements up some thirty
    // times). A slot is trusted only when its text's bytes match.
    struct RecentStatement {
        const char* at = nullptr;
        const std::string* text = nullptr;
        Statement* statement = nullptr;
    };
    std::array<RecentStatement, 64> recent_{};
};

// BEGIN (IMMEDIATE for writers, so the write lock is taken up front and a busy
// wait happens before any work) ... COMMIT; rolled back when left without commit.
class Transaction {
public:
    enum class Kind { Read, Write };
    Transaction(Database& db, Kind kind);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    Database& db_;
    bool open_ = true;
};

}  // namespace tovaline::sqlite
