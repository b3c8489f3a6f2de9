#pragma once
// Writes of several threads to one connection, committed together. A commit to
// a file waits for its flush to disk; the writes handed in while one commit is
// flushing wait for the connection and then go in one transaction, so they
// share the next flush instead of taking one each. Every write still returns
// only once it has committed, so it is on disk as before, and each is kept
// whole or undone on its own: one write's error is its caller's alone.

#include <exception>
#include <functional>
#include <mutex>
#include <vector>

#include "tovaline/core/fork_safe_mutex.hpp"

namespace tovaline::sqlite {

class Database;

class SharedWrites {
public:
    explicit SharedWrites(Database& db) : db_(db) {}
    SharedWrites(const SharedWrites&) = delete;
    SharedWrites& operator=(const SharedWrites&) = delete;

    // Runs `work` (the statements of one write) in a write transaction and
    // returns once that has committed; rethrows what `work` threw, or why the
    // transaction failed. Unless `wait_for_disk` is false the commit has also
    // reached the disk; otherwise only the next sync() promises that (see
    // Database::wait_for_disk_on_commit). A transaction waits for the disk when
    // any of its writes does.
    void write(const std::function<void()>& work, bool wait_for_disk = true);

    // Returns once every write committed so far is on the disk.
    void sync();

private:
    struct Queued {
        const std::function<void()>* work;
        bool wait_for_disk;
        std::exception_ptr error;
        bool done = false;  // committed, or failed with `error`
    };

    static bool any_waits_for_disk(const std::vector<Queued*>& writes);
    // Runs every queued write (`mine` among them) in one transaction.
    void commit_queued(Queued& mine);
    void run_alone(Queued& write);

    Database& db_;
    // Guards queue_; taken while holding the connection's, never the other way.
    // Refuses in a forked child, as the connection's does, before either is waited for.
    core::ForkSafeMutex<std::mutex> queue_mutex_{"a SQLite store", core::InForkedChild::refuse};
    std::vector<Queued*> queue_;  // handed in, not yet in a transaction; owned by their callers
    bool unsynced_ = false;       // a commit did not wait for the disk (guarded by the connection's mutex)
};

}  // namespace tovaline::sqlite
