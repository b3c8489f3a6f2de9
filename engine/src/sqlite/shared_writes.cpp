#include "tovaline/sqlite/shared_writes.hpp"

#include <algorithm>
#include <optional>

#include "tovaline/sqlite/database.hpp"

namespace tovaline::sqlite {

void SharedWrites::write(const std::function<void()>& work) {
    Queued mine{&work, nullptr};
    {
        std::lock_guard queue(queue_mutex_);
        queue_.push_back(&mine);
    }
    // Whoever holds the connection next commits every write queued by then. A
    // write still queued once its caller holds the connection is committed by
    // that caller: writes leave the queue only for a transaction that has begun.
    std::lock_guard connection(db_.mutex());
    if (!mine.done) commit_queued(mine);
    if (mine.error) std::rethrow_exception(mine.error);
}

void SharedWrites::commit_queued(Queued& mine) {
    std::optional<Transaction> transaction;
    try {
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
    } catch (...) {
        // The transaction is lost as a whole (its commit failed, or SQLite
        // rolled it back): no write in it committed.
        for (Queued* write : batch) {
            if (!write->error) write->error = std::current_exception();
        }
    }
    for (Queued* write : batch) write->done = true;
}

void SharedWrites::run_alone(Queued& write) {
    db_.exec("SAVEPOINT tovaline_write");
    try {
        (*write.work)();
    } catch (...) {
        write.error = std::current_exception();
        try {
            db_.exec("ROLLBACK TO tovaline_write");
        } catch (...) {
            std::rethrow_exception(write.error);  // the transaction went with it: the others' error too
        }
    }
    db_.exec("RELEASE tovaline_write");
}

}  // namespace tovaline::sqlite
