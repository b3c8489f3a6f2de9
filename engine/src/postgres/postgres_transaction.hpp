#pragma once
// BEGIN ... COMMIT on one connection, rolled back when left without commit
// (unless the connection broke, in which case the server has rolled it back).

#include "tovaline/postgres/connection.hpp"

namespace tovaline::postgres {

class Transaction {
public:
    // `begin`: the statement that opens it, with its isolation level when not the default.
    explicit Transaction(Connection& connection, const char* begin = "BEGIN") : connection_(connection) {
        connection_.exec_script(begin);
    }
    ~Transaction() {
        if (!open_ || connection_.broken()) return;
        try {
            connection_.exec_script("ROLLBACK");
        } catch (...) {
            // Nothing more can be undone here; a connection left unusable is
            // found broken and replaced by the pool on its next lease.
        }
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void commit() {
        open_ = false;  // a failed COMMIT ends the transaction on the server too
        connection_.exec_script("COMMIT");
    }

private:
    Connection& connection_;
    bool open_ = true;
};

}  // namespace tovaline::postgres
