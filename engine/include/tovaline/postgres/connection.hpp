#pragma once
// One libpq connection: statements run with bound text parameters only, errors
// thrown as std::runtime_error with any password of the connection string
// removed. On a session of its own each distinct statement is prepared once
// under a name; behind a connection pooler (which hands its server sessions to
// other clients between transactions) nothing is left in the session: each
// statement is sent unnamed, and no session setting or setup is made.
//
// Every statement, BEGIN, COMMIT and ROLLBACK included, is sent and awaited
// without blocking in libpq: the wait polls the socket beside the run's stop
// (core::RunCancellationScope), so a server that stops answering, or a network
// that silently drops packets, never holds a run past its stop. On the stop
// the server is asked to cancel the statement (from a side thread: the request
// opens a connection of its own); an answer that does not come within
// kStopAnswerWait ends this connection, which the pool then replaces. A
// statement sent once the run is stopped already (the last saves of a
// cancelled run) still runs, but may not wait for a lock. Either way a stopped
// statement fails with Stopped, with nothing written unless it finished first.
//
// Statements given together (run_all) go to the server in one exchange
// (pipeline mode), as does the BEGIN of a transaction with the first
// statement after it (begin_with_next_statement).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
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

// One statement of an exchange and its parameters.
struct Statement {
    std::string_view sql;
    std::vector<Param> params = {};
    // Outside an open transaction: commits the statements of the exchange up
    // to this one (their implicit transaction), so those after it run in one
    // of their own and see what they wrote. A transaction begun with
    // begin_with_next_statement opens after the last such statement.
    bool commit_after = false;
};

// The failure of a statement that its run's stop ended (the run reports its own stop).
class Stopped : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A statement the server refused, with its SQLSTATE.
class ServerError : public std::runtime_error {
public:
    ServerError(const std::string& message, std::string state) : std::runtime_error(message), state_(std::move(state)) {}
    const std::string& state() const noexcept { return state_; }

private:
    std::string state_;
};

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
    // How long a stopped statement's server has to answer the cancel before
    // the connection is ended; also the bound of a ROLLBACK made once the run
    // has stopped.
    static constexpr std::chrono::milliseconds kStopAnswerWait{1000};

    using Clock = std::chrono::steady_clock;

    // Connects at once; `what` names the owner in error messages. The
    // connection string is kept only to redact libpq's messages. `setup`
    // (when given) is session state (a session lock of the owner's, say): it
    // runs once connected, after the session's defaults, on a session of the
    // connection's own only (see pooled()). Connecting and the setup hear the
    // run's stop (Stopped) and end by `connect_by` when given.
    Connection(const std::string& conn_str, std::string_view what, const std::optional<Statement>& setup = {},
               std::optional<Clock::time_point> connect_by = std::nullopt);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs one statement (which may be a single data-modifying WITH ...), in a
    // transaction of its own unless one is open. Text parameters may not hold
    // a NUL byte (std::invalid_argument).
    Result exec(std::string_view sql, const std::vector<Param>& params = {});
    // Runs `statements` in one exchange, in a transaction of their own unless
    // one is open (or one per part, see Statement::commit_after); their
    // results in order. The first that fails is thrown, and those after it
    // in its part do not run. It returns only once the server has ended the
    // exchange, committing each part; a part whose commit fails fails it, and
    // one cut off before that (its outcome unknown) fails as broken.
    std::vector<Result> run_all(const std::vector<Statement>& statements);
    // exec, giving the server at most `bound` to answer (it then fails and
    // the connection ends), whatever the run's stop: for work that has
    // somewhere else to go when the database is slow or away.
    Result exec_within(std::chrono::milliseconds bound, std::string_view sql, const std::vector<Param>& params = {});
    // Runs statements without parameters (schema changes), several in one text.
    void exec_script(const char* sql);

    // `begin` (BEGIN, with an isolation level when not the default) is sent
    // with the next statement, in its exchange (after those of the exchange
    // that commit on their own). Transaction uses it. `reads_only`: the
    // transaction only reads, so the session's bound on an idle transaction
    // (see the constructor) does not apply to it.
    void begin_with_next_statement(const char* begin, bool reads_only) noexcept {
        pending_begin_ = begin;
        begin_reads_only_ = reads_only;
    }
    // Ends the transaction open on this connection: `commit` or ROLLBACK,
    // which is bounded by kStopAnswerWait once the run has stopped. A
    // transaction whose BEGIN was never sent is only forgotten.
    void end_transaction(bool commit);

    // True when a connection pooler stands between this connection and the
    // server: the server session a statement runs on is not this
    // connection's (the backend pid libpq got at connect is not the server's),
    // and is another client's between transactions. Nothing of the session
    // then proves this process alive, nor dead.
    bool pooled() const noexcept { return !own_session_; }

    // True once the connection is useless: libpq saw the server go away
    // (terminated session, restart, network loss) or a stop ended it. The pool replaces it.
    bool broken() const;
    // Ends the session (its transaction rolls back on the server).
    void end() noexcept;

    // In a forked child, for a connection of the parent: closes its socket
    // without ending the parent's session and never touches libpq's state of
    // it again (nothing is sent, nothing freed). Only while the child has one thread.
    void forget_in_forked_child() noexcept;

private:
    struct Sent;
    class Wait;

    void connect(const std::optional<Statement>& setup);
    void drop_libpq_state() noexcept;
    void check(const Result& result, std::string_view doing) const;
    // Sends what `sent` lists (already queued in libpq) and collects one result
    // each; pipelined, through its last sync, or fails as broken.
    std::vector<Result> collect(std::vector<Sent>& sent, Wait& wait);
    void queue(std::vector<Sent>& sent, std::string_view sql, const std::vector<const char*>& values, bool internal);
    void queue_prepared(std::vector<Sent>& sent, std::string_view sql, const std::vector<const char*>& values);
    void queue_unnamed(std::string_view sql, const std::vector<const char*>& values);
    // The bound on a transaction left idle, for the transaction a pending BEGIN opens (see start_session).
    void queue_idle_bound(std::vector<Sent>& sent);
    // Learns whether the session is the connection's own, and sets it up if so.
    void start_session(const std::optional<Statement>& setup);
    [[noreturn]] void throw_broken(std::string_view doing) const;
    [[noreturn]] void throw_stopped() const;
    void request_cancel();

    pg_conn* conn_ = nullptr;
    bool ended_ = false;
    bool inherited_ = false;  // a forked child's copy of its parent's connection
    bool cancel_sent_ = false;  // the server was asked to cancel: ended once the exchange is over
    std::optional<Clock::time_point> answer_by_;  // a bound on the next exchanges' wait (connecting, exec_within)
    int woken_ = -1;  // an eventfd a stop writes to, made on first need
    const char* pending_begin_ = nullptr;
    bool begin_reads_only_ = false;
    bool own_session_ = false;  // no pooler between: known once the session has started
    bool idle_bound_is_ours_ = false;  // the session's idle-transaction bound is the store's, not the caller's
    std::string what_;
    std::string conn_str_;  // for redaction of libpq messages only
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> prepared_;  // SQL text -> statement name
    std::uint64_t statements_named_ = 0;
};

// Removes the password a connection string carries (in URI or key=value form,
// raw or percent-encoded) from a message that libpq built from it.
std::string redact_secrets(std::string message, std::string_view conn_str);

}  // namespace tovaline::postgres
