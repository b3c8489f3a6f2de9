#pragma once
// BEGIN ... COMMIT on one connection, rolled back when left without commit
// (unless the connection broke, in which case the server has rolled it back).
// The BEGIN goes to the server with the transaction's first statement, and
// commit_after sends the last statement with the COMMIT: a transaction of two
// statements is one exchange with the server, not four.

#include <string_view>
#include <vector>

#include "tovaline/postgres/connection.hpp"

namespace tovaline::postgres {

class Transaction {
public:
    enum class Kind {
        write,
        // Reads from one snapshot, writing nothing.
        snapshot_read,
    };

    explicit Transaction(Connection& connection, Kind kind = Kind::write) : connection_(connection) {
        connection_.begin_with_next_statement(
            kind == Kind::write ? "BEGIN" : "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", kind == Kind::snapshot_read);
    }
    ~Transaction() {
        if (open_) connection_.end_transaction(false);
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void commit() {
        open_ = false;  // a failed COMMIT ends the transaction on the server too
        connection_.end_transaction(true);
    }

    // Runs `last` and commits, in one exchange; their results.
    std::vector<Result> commit_after(std::vector<Statement> last) {
        last.push_back({"COMMIT"});
        std::vector<Result> results = connection_.run_all(last);
        open_ = false;  // only now: a failed statement leaves the transaction to roll back
        results.pop_back();
        return results;
    }

private:
    Connection& connection_;
    bool open_ = true;
};

}  // namespace tovaline::postgres
