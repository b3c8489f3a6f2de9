#include "tovaline/sqlite/shared_writes.hpp"

#include <algorithm>
#include <optional>

#include "tovaline/core/run_cancellation.hpp"
#include "tovaline/sqlite/database.hpp"

namespace tovaline::sqlite {

void SharedWrites::write(const std::function<void()>& work, bool wait_for_disk) {
    Queued mine{&work, wait_for_disk, nullptr};
    {
        std::lock_guard queue(queue_mutex_);
        queue_.push_back(&mine);
    }
    // Whoever holds the connection next commits every write queued by then. A
    // write still queued once its caller holds the connection is committed by
    // that caller: writes leave the queue only for a transaction that has begun.
    std::unique_lock connection(db_.mutex(), std::defer_lock);
    try {
        connection.lock();  // hears the caller's stop while another holds the connection
    } catch (...) {
        {
            std::lock_guard queue(queue_mutex_);
            if (std::erase(queue_, &mine) > 0) throw;
        }
        // The holder took this write into its transaction, which has the
        // database's lock already: the write ends with it, and `mine` must
        // outlive it. The wait is for statements under way, not for a lock.
        const core::RunCancellationScope no_stop(nullptr);
        connection.lock();
    }
    if (!mine.done) commit_queued(mine);
    if (mine.error) std::rethrow_exception(mine.error);
}

bool SharedWrites::any_waits_for_disk(const std::vector<Queued*>& writes) {
    return std::any_of(writes.begin(), writes.end(), [](const Queued* write) { return write->wait_for_disk; });
}

void SharedWrites::commit_queued(Queued& mine) {
    // SQLite sets whether a commit waits for the disk outside transactions only:
    // from the writes queued now. One that joins the batch later and needs the
    // disk gets a sync of the log after the commit.
    bool commit_waits = false;
    {
        std::lock_guard queue(queue_mutex_);
        commit_waits = any_waits_for_disk(queue_);
    }
    std::optional<Transaction> transaction;
    try {
        db_.wait_for_disk_on_commit(commit_waits);
        transaction.emplace(db_, Transaction::Kind::Write);
    } catch (...) {
        // No lock (busy timeout, or this caller's run was cancelled while it
        // waited): this write fails; the others wait for the next holder.
        std::lock_guard queue(queue_mutex_);
        std::erase(queue_, &mine);
        mine.error = std::current_exception();
        mine.done = true;
        return;
    }
    std::vector<Queued*> batch;
    {
        std::lock_guard queue(queue_mutex_);
        batch.swap(queue_);
    }
    try {
        if (batch.size() == 1) {
            (*mine.work)();  // alone: its failure is the transaction's
        } else {
            for (Queued* write : batch) run_alone(*write);
        }
        transaction->commit();
        // A commit that waits syncs the log, and with it every commit before it.
        unsynced_ = !commit_waits;
        if (unsynced_ && any_waits_for_disk(batch)) {
            db_.sync_log();
            unsynced_ = false;
        }
    } catch (...) {
        // The transaction is lost as a whole (its commit failed, or SQLite
        // rolled it back), or it could not be synced: no write in it is whole
        // on the disk as its caller needs.
        for (Queued* write : batch) {
            if (!write->error) write->error = std::current_exception();
        }
    }
    for (Queued* write : batch) write->done = true;
}

void SharedWrites::sync() {
    std::lock_guard connection(db_.mutex());
    if (!unsynced_) return;
    db_.sync_log();
    unsynced_ = false;
}

void SharedWrites::run_alone(Queued& write) {
    db_.exec_kept("SAVEPOINT tovaline_write");
    try {
        (*write.work)();
    } catch (...) {
        write.error = std::current_exception();
        try {
            db_.exec_kept("ROLLBACK TO tovaline_write");
        } catch (...) {
            std::rethrow_exception(write.error);  // the transaction went with it: the others' error too
        }
    }
    db_.exec_kept("RELEASE tovaline_write");
}

}  // namespace tovaline::sqlite
