#pragma once
// One libpq connection: statements run with bound text parameters only (each
// distinct statement prepared once per connection), errors thrown as
// std::runtime_error with any password of the connection string removed.
//
// A statement run for a run (core::RunCancellationScope) hears the run's
// token, as SQLite's wait for its lock does: cancelled while the statement
// runs, the statement is cancelled on the server; sent once the run is
// cancelled, it may not wait for a lock. Either way it fails at once with
// nothing written, unless it finished first.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct pg_conn;
struct pg_result;

namespace tovaline::core {
class CancelToken;
}

namespace tovaline::postgres {

// A statement parameter: text, or SQL NULL when empty.
using Param = std::optional<std::string_view>;

class Result {
public:
    explicit Result(pg_result* result) noexcept : result_(result) {}
    ~Result();
    Result(Result&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
    Result& operator=(Result&&) = delete;
    Result(const Result&) = delete;

    int rows() const;
    std::string text(int row, int column) const;
    bool is_null(int row, int column) const;
    std::int64_t integer(int row, int column) const;
    pg_result* raw() const noexcept { return result_; }

private:
    pg_result* result_;
};

class Connection {
public:
    // Connects at once; `what` names the owner in error messages. The
    // connection string is kept only to reconnect and never appears in a message.
    Connection(const std::string& conn_str, std::string_view what);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs one statement (which may be a single data-modifying WITH ...), in a
    // transaction of its own unless one is open. Text parameters may not hold
    // a NUL byte (std::invalid_argument).
    Result exec(const std::string& sql, const std::vector<Param>& params = {});
    // Runs statements without parameters (BEGIN, COMMIT, ROLLBACK, schema
    // changes), deaf to the run's token: a ROLLBACK must run after a cancel.
    void exec_script(const char* sql);

    // True once libpq has seen the server go away (terminated session, restart,
    // network loss): the connection is useless and must be replaced.
    bool broken() const;

private:
    // Throws unless `result` reports success.
    void check(const Result& result, std::string_view doing) const;
    // Prepares `sql` once, then runs it with `values`, hearing `cancel`.
    Result run_prepared(const std::string& sql, const std::vector<const char*>& values, const core::CancelToken* cancel,
                        bool lock_waits_refused);
    // The result of the statement whose sending returned `sent`, waited for
    // hearing `cancel` (when not null). The run's cancel in the form of the
    // server's refusal (its statement cancelled, or a lock wait refused with
    // `lock_waits_refused`) is thrown as such.
    Result sent_result(int sent, const core::CancelToken* cancel, bool lock_waits_refused);
    // Waits until the statement's result is in, or `cancel` is cancelled
    // first: then has the server cancel the statement and returns true.
    bool wait_hearing(const core::CancelToken& cancel);
    void cancel_running_statement();

    pg_conn* conn_ = nullptr;
    int woken_ = -1;  // an eventfd a cancelled token writes to, made on first need
    std::string what_;
    std::string conn_str_;  // for redaction of libpq messages only
    std::unordered_map<std::string, std::string> prepared_;  // SQL text -> statement name
};

// Removes the password a connection string carries (in URI or key=value form,
// raw or percent-encoded) from a message that libpq built from it.
std::string redact_secrets(std::string message, std::string_view conn_str);

}  // namespace tovaline::postgres
