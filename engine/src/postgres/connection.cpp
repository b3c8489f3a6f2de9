#include "tovaline/postgres/connection.hpp"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stop_token>
#include <utility>

#include "forked_connections.hpp"
#include "tovaline/postgres/claim_lease.hpp"
#include "tovaline/core/blocking_region.hpp"
#include "tovaline/core/cancel_token.hpp"
#include "tovaline/core/run_cancellation.hpp"
#include "tovaline/core/runtime.hpp"
#include "tovaline/core/wait_probe.hpp"

namespace tovaline::postgres {
namespace {

using Clock = Connection::Clock;

// libpq's own default for connect_timeout here: a connection attempt gives up
// instead of hanging.
constexpr std::chrono::seconds kConnectTimeout{10};

// The SQLSTATE of a lock wait refused by lock_timeout.
constexpr const char* kLockNotAvailable = "55P03";

// Whether the session is this connection's own ($2: the backend pid libpq
// was given at connect; a pooler hands out its own key data, never the pid of
// the server session a statement lands on) and, only then, the session's
// defaults that only the server can apply, unless the connection string's
// options set them: a session idle inside a transaction for a claim's lease
// (its owner frozen or cut off) is ended by the server, and with it the
// thread's lock it held. A session behind a pooler is shared: nothing of the
// store's may stay in it.
constexpr std::string_view kSessionStart = R"sql(
SELECT pg_backend_pid() = $2::integer,
       (SELECT set_config(name, $1, false) FROM pg_settings
         WHERE name = 'idle_in_transaction_session_timeout' AND source <> 'client'
           AND pg_backend_pid() = $2::integer) IS NOT NULL
)sql";
const std::string kIdleInTransactionTimeout = std::to_string(kClaimLease.count()) + "s";
// A transaction that only reads holds no lock a claimant or a save waits
// for, and may spend longer than the bound between its statements decoding
// a long list it read: the bound is lifted for it alone.
constexpr std::string_view kNoIdleBound = "SELECT set_config('idle_in_transaction_session_timeout', '0', true)";
// Behind a pooler the bound goes into each writing transaction instead:
// transaction state is the one thing a pooler in transaction mode keeps.
constexpr std::string_view kIdleBoundHere = "SELECT set_config('idle_in_transaction_session_timeout', $1, true)";

// Only while the run has not stopped: a last save of a stopped run refuses to wait for a lock.
constexpr std::string_view kRefuseLockWaits = "SELECT set_config('lock_timeout', '1', true)";

void trim_trailing_newlines(std::string& text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
}

// The connect_timeout a connection was made with, as libpq reads it (at least
// 2 s); none when it is 0 (wait for good), which then leaves the run's stop
// and its maker's bound.
std::optional<std::chrono::seconds> connect_timeout_of(pg_conn* conn) {
    std::optional<std::chrono::seconds> timeout;
    PQconninfoOption* options = PQconninfo(conn);
    if (options == nullptr) return kConnectTimeout;
    for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
        if (std::strcmp(option->keyword, "connect_timeout") != 0 || option->val == nullptr) continue;
        const long seconds = std::strtol(option->val, nullptr, 10);
        if (seconds > 0) timeout = std::chrono::seconds(std::max(seconds, 2L));
    }
    PQconninfoFree(options);
    return timeout;
}

bool has_state(pg_result* result, const char* state) {
    const char* found = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    return found != nullptr && std::strcmp(found, state) == 0;
}

bool failed(pg_result* result) {
    const ExecStatusType status = result != nullptr ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    return status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_PIPELINE_SYNC;
}

}  // namespace

Result::~Result() { PQclear(result_); }

int Result::rows() const { return PQntuples(result_); }

std::string Result::text(int row, int column) const {
    return std::string(PQgetvalue(result_, row, column), static_cast<std::size_t>(PQgetlength(result_, row, column)));
}

bool Result::is_null(int row, int column) const { return PQgetisnull(result_, row, column) != 0; }

std::int64_t Result::integer(int row, int column) const {
    return std::strtoll(PQgetvalue(result_, row, column), nullptr, 10);
}

// What one exchange sent, in order: each yields one result. A pipeline's
// sync ends a part: its result is the part's commit, or the error that undid it.
struct Connection::Sent {
    enum class Kind { internal, prepare, statement, sync };
    Kind kind;
    std::string_view prepared_sql = {};  // a prepare's text, forgotten again when it fails

    // What its failure was doing, for the message.
    const char* doing() const {
        switch (kind) {
            case Kind::prepare: return "preparing a statement";
            case Kind::sync: return "committing";
            default: return "a statement";
        }
    }
};

// The wait of one exchange for the server: the socket beside the run's stop.
// The first stop asks the server to cancel and gives it kStopAnswerWait to
// answer; past that (or past `end_by`, for a bounded call) the connection is
// ended and the call fails. While connecting there is nothing to cancel: the
// stop ends the wait at once.
class Connection::Wait {
public:
    enum class For { answer, connection };

    Wait(Connection& connection, const core::CancelToken* stop, std::optional<Clock::time_point> end_by,
         For waiting_for = For::answer)
        : connection_(connection), end_by_(end_by), for_(waiting_for) {
        if (stop == nullptr) return;
        if (connection_.woken_ < 0) {
            connection_.woken_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (connection_.woken_ < 0) {
                throw std::runtime_error(connection_.what_ + ": cannot make an event descriptor to wait on");
            }
        }
        wake_.emplace(stop->stop_token(), Wake{connection_.woken_});
    }
    ~Wait() {
        // A request the server has not acted on yet may still stop a later statement sent here.
        if (connection_.cancel_sent_) connection_.end();
        if (!wake_) return;
        wake_.reset();
        // A wake that came once the answer was in must not end the next wait.
        std::uint64_t wakes = 0;
        [[maybe_unused]] const ssize_t read = ::read(connection_.woken_, &wakes, sizeof wakes);
    }
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;

    // Returns once the socket is ready for `events`.
    void until_ready(short events) {
        const int socket = PQsocket(connection_.conn_);
        if (socket < 0) return;  // no connection: libpq reports why
        // A caller who may be interrupted (Ctrl-C on the interpreter's main
        // thread) is looked at between slices of the wait: its probe cancels
        // the stop this wait hears.
        const core::WaitProbe* probe = wake_ && !heard_ ? core::WaitProbe::current() : nullptr;
        for (;;) {
            int timeout = -1;
            if (end_by_) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*end_by_ - Clock::now());
                if (left.count() <= 0) give_up();
                timeout = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
            }
            if (probe != nullptr && !heard_) {
                const int slice = static_cast<int>(core::kWaitProbeInterval.count());
                timeout = timeout < 0 ? slice : std::min(timeout, slice);
            }
            pollfd ready[2] = {{socket, events, 0}, {connection_.woken_, POLLIN, 0}};
            const nfds_t watched = wake_ && !heard_ ? 2 : 1;
            const int polled = ::poll(ready, watched, timeout);
            if (polled < 0) {
                if (errno == EINTR) continue;
                connection_.end();
                return;  // libpq finds the connection gone
            }
            if (polled == 0 && probe != nullptr && !heard_) probe->run();
            if (watched == 2 && ready[1].revents != 0) {
                heard_ = true;
                if (for_ == For::connection) give_up();
                connection_.request_cancel();
                const auto answer_by = Clock::now() + kStopAnswerWait;
                end_by_ = end_by_ ? std::min(*end_by_, answer_by) : answer_by;
            }
            if (ready[0].revents != 0) return;
        }
    }

private:
    struct Wake {
        int fd;
        void operator()() const noexcept {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
        }
    };

    [[noreturn]] void give_up() {
        connection_.end();
        if (for_ == For::connection) {
            if (heard_) throw Stopped(connection_.what_ + ": run cancelled while connecting to the database");
            throw std::runtime_error(connection_.what_ + ": cannot connect to the database: no answer in time");
        }
        if (heard_) throw Stopped(connection_.what_ + ": run cancelled while waiting for a statement to finish");
        throw std::runtime_error(connection_.what_ + ": the database did not answer in time; the connection was closed");
    }

    Connection& connection_;
    std::optional<Clock::time_point> end_by_;
    For for_;
    std::optional<std::stop_callback<Wake>> wake_;
    bool heard_ = false;
};

Connection::Connection(const std::string& conn_str, std::string_view what, const std::optional<Statement>& setup,
                       std::optional<Clock::time_point> connect_by)
    : answer_by_(connect_by), what_(what), conn_str_(conn_str) {
    // libpq reads the settings as a C string: a NUL would drop the settings after it.
    if (conn_str.find('\0') != std::string::npos) {
        throw std::invalid_argument(what_ + ": the connection string contains a NUL character");
    }
    // The caller's string comes last and is expanded, so its own settings win.
    // Without them a connection attempt gives up after 10 seconds instead of
    // hanging, and a connection that went silent (packets dropped, no reset)
    // is found dead within 15 seconds: probes after 5 s of quiet, every 2 s,
    // 3 of them; data unacknowledged for 15 s.
    const std::string connect_timeout = std::to_string(kConnectTimeout.count());
    const char* keywords[] = {"connect_timeout", "fallback_application_name", "keepalives", "keepalives_idle",
                              "keepalives_interval", "keepalives_count", "tcp_user_timeout", "dbname", nullptr};
    const char* values[] = {connect_timeout.c_str(), "tovaline", "1", "5", "2", "3", "15000", conn_str.c_str(), nullptr};
    conn_ = PQconnectStartParams(keywords, values, /*expand_dbname=*/1);
    if (conn_ == nullptr) throw std::runtime_error(what_ + ": cannot connect: out of memory");
    watch_across_fork(this);
    try {
        connect(setup);
    } catch (...) {
        drop_libpq_state();
        if (woken_ >= 0) ::close(woken_);
        throw;
    }
    answer_by_.reset();
}

void Connection::connect(const std::optional<Statement>& setup) {
    const auto cannot_connect = [&] {
        std::string message = ended_ ? std::string("no answer in time") : std::string(PQerrorMessage(conn_));
        trim_trailing_newlines(message);
        throw std::runtime_error(what_ + ": cannot connect to the database: " + redact_secrets(message, conn_str_));
    };
    if (PQstatus(conn_) == CONNECTION_BAD) cannot_connect();
    if (const auto timeout = connect_timeout_of(conn_)) {
        const Clock::time_point by = Clock::now() + *timeout;
        answer_by_ = answer_by_ ? std::min(*answer_by_, by) : by;
    }
    {
        // As a statement's: a run stopped already (its last saves) still connects, deaf to the stop.
        const std::shared_ptr<core::CancelToken>& stop = core::RunCancellationScope::current();
        Wait wait(*this, stop && !stop->is_cancelled() ? stop.get() : nullptr, answer_by_, Wait::For::connection);
        const core::BlockingRegion waiting;  // for the server: a run pool may add a thread beside this one
        for (PostgresPollingStatusType polling = PGRES_POLLING_WRITING; polling != PGRES_POLLING_OK;
             polling = PQconnectPoll(conn_)) {
            if (polling == PGRES_POLLING_FAILED) cannot_connect();
            wait.until_ready(polling == PGRES_POLLING_READING ? POLLIN : POLLOUT);
        }
    }
    // Server notices (such as "relation already exists, skipping") are not errors.
    PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
    // Sending never blocks: a send the network does not take waits in poll, hearing the stop.
    PQsetnonblocking(conn_, 1);
    start_session(setup);
}

void Connection::start_session(const std::optional<Statement>& setup) {
    const std::string given_pid = std::to_string(PQbackendPID(conn_));
    const Result started = exec(kSessionStart, {kIdleInTransactionTimeout, given_pid});
    own_session_ = started.text(0, 0) == "t";
    idle_bound_is_ours_ = started.text(0, 1) == "t";
    // Session state on a pooler's shared session would be another client's:
    // it would outlive this connection there, or vanish while it lives.
    if (own_session_ && setup) run_all({*setup});
}

Connection::~Connection() {
    drop_libpq_state();
    if (woken_ >= 0) ::close(woken_);
}

void Connection::drop_libpq_state() noexcept {
    unwatch_across_fork(this);
    // A forked child's copy is only forgotten: PQfinish would say goodbye on
    // the parent's behalf (a Terminate message, a TLS close) had its socket
    // been left open, and frees what libpq may share with the parent's copy.
    if (!inherited_) PQfinish(conn_);
    conn_ = nullptr;
}

void Connection::forget_in_forked_child() noexcept {
    inherited_ = true;
    ended_ = true;
    const int socket = PQsocket(conn_);
    if (socket >= 0) ::close(socket);
    // The parent's stop wakes its own waits: a write from here must not reach them.
    if (woken_ >= 0) ::close(woken_);
    woken_ = -1;
}

bool Connection::broken() const { return ended_ || conn_ == nullptr || PQstatus(conn_) == CONNECTION_BAD; }

void Connection::end() noexcept {
    if (ended_) return;
    ended_ = true;
    // Shut down, not closed: libpq still owns the descriptor until the pool replaces the connection.
    const int socket = PQsocket(conn_);
    if (socket >= 0) ::shutdown(socket, SHUT_RDWR);
}

void Connection::request_cancel() {
    cancel_sent_ = true;
    PGcancel* request = PQgetCancel(conn_);
    if (request == nullptr) return;
    // The request opens a connection of its own (bounded by the keepalive and
    // tcp_user_timeout settings), so it is made beside the wait, never in it.
    std::shared_ptr<PGcancel> owned(request, PQfreeCancel);
    try {
        core::Runtime::instance().blocking_calls().post([owned] {
            // A request that fails leaves the statement to finish, or the wait's bound to end it.
            char error[256];
            PQcancel(owned.get(), error, sizeof error);
        });
    } catch (...) {
        // The runtime has stopped (the interpreter is exiting): the wait's bound ends the connection.
    }
}

void Connection::check(const Result& result, std::string_view doing) const {
    if (!failed(result.raw())) return;
    std::string message = result.raw() != nullptr ? PQresultErrorMessage(result.raw()) : PQerrorMessage(conn_);
    trim_trailing_newlines(message);
    message = what_ + ": " + std::string(doing) + " failed: " + redact_secrets(message, conn_str_);
    const char* state = result.raw() != nullptr ? PQresultErrorField(result.raw(), PG_DIAG_SQLSTATE) : nullptr;
    if (state == nullptr) throw std::runtime_error(message);
    throw ServerError(message, state);
}

void Connection::throw_stopped() const {
    throw Stopped(what_ + ": run cancelled while waiting for a statement to finish");
}

void Connection::throw_broken(std::string_view doing) const {
    // Ended for a stop: the operation fails as stopped rather than being run again.
    if (cancel_sent_) throw_stopped();
    std::string message = ended_ ? std::string("the connection was closed") : std::string(PQerrorMessage(conn_));
    trim_trailing_newlines(message);
    throw std::runtime_error(what_ + ": " + std::string(doing) + " failed: " + redact_secrets(message, conn_str_));
}

Result Connection::exec(std::string_view sql, const std::vector<Param>& params) {
    return std::move(run_all({{sql, params}}).front());
}

Result Connection::exec_within(std::chrono::milliseconds bound, std::string_view sql, const std::vector<Param>& params) {
    answer_by_ = Clock::now() + bound;
    try {
        Result result = exec(sql, params);
        answer_by_.reset();
        return result;
    } catch (...) {
        answer_by_.reset();
        throw;
    }
}

void Connection::queue(std::vector<Sent>& sent, std::string_view sql, const std::vector<const char*>& values,
                       bool internal) {
    if (own_session_) {
        queue_prepared(sent, sql, values);
    } else {
        queue_unnamed(sql, values);
    }
    sent.push_back({internal ? Sent::Kind::internal : Sent::Kind::statement});
}

void Connection::queue_unnamed(std::string_view sql, const std::vector<const char*>& values) {
    // Parsed again each time: nothing is left in the session for the next client of a pooler.
    const std::string text(sql);  // libpq reads a C string
    if (PQsendQueryParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                          nullptr, 0) == 0) {
        throw_broken("sending a statement");
    }
}

void Connection::queue_prepared(std::vector<Sent>& sent, std::string_view sql, const std::vector<const char*>& values) {
    auto found = prepared_.find(sql);
    if (found == prepared_.end()) {
        // Preparing reads the tables the statement names, so it may wait for their locks too.
        std::string name = "tovaline_" + std::to_string(++statements_named_);
        found = prepared_.emplace(std::string(sql), std::move(name)).first;
        if (PQsendPrepare(conn_, found->second.c_str(), found->first.c_str(), static_cast<int>(values.size()),
                          nullptr) == 0) {
            prepared_.erase(found);
            throw_broken("sending a statement");
        }
        sent.push_back({Sent::Kind::prepare, found->first});
    }
    if (PQsendQueryPrepared(conn_, found->second.c_str(), static_cast<int>(values.size()), values.data(), nullptr,
                            nullptr, 0) == 0) {
        throw_broken("sending a statement");
    }
}

std::vector<Result> Connection::run_all(const std::vector<Statement>& statements) {
    // NUL-terminated copies: libpq reads C strings.
    std::vector<std::vector<std::string>> owned(statements.size());
    std::vector<std::vector<const char*>> values(statements.size());
    for (std::size_t i = 0; i < statements.size(); ++i) {
        owned[i].reserve(statements[i].params.size());
        for (const Param& param : statements[i].params) {
            if (!param) {
                values[i].push_back(nullptr);
                continue;
            }
            if (param->find('\0') != std::string_view::npos) {
                throw std::invalid_argument(what_ + ": text values may not contain a NUL character");
            }
            owned[i].emplace_back(*param);
            values[i].push_back(owned[i].back().c_str());
        }
    }
    if (broken()) throw_broken("a statement");

    const std::shared_ptr<core::CancelToken>& stop = core::RunCancellationScope::current();
    // The run has stopped already: the statements still run (the last saves of
    // a stopped run), deaf to the stop but refusing to wait for a lock, as
    // SQLite's lock wait ends at once for such a run.
    const bool refuse_lock_waits = stop && stop->is_cancelled();
    Wait wait(*this, refuse_lock_waits ? nullptr : stop.get(), answer_by_);

    // Each part (see Statement::commit_after) is a transaction of its own; a
    // pending BEGIN opens the last one's, after the parts before it committed.
    const auto ends_part = [&](std::size_t i) { return statements[i].commit_after && i + 1 < statements.size(); };
    std::size_t last_part = 0;
    for (std::size_t i = 0; i < statements.size(); ++i) {
        if (ends_part(i)) last_part = i + 1;
    }
    if (PQenterPipelineMode(conn_) == 0) throw_broken("a statement");
    std::vector<Sent> sent;
    std::vector<Result> results;
    try {
        const auto open_part = [&](std::size_t first) {
            if (first == last_part && pending_begin_ != nullptr) {
                queue(sent, std::exchange(pending_begin_, nullptr), {}, true);
                queue_idle_bound(sent);
            }
            if (refuse_lock_waits) queue(sent, kRefuseLockWaits, {}, true);  // for this part's transaction
        };
        const auto sync = [&] {
            if (PQpipelineSync(conn_) == 0) throw_broken("sending a statement");
            sent.push_back({Sent::Kind::sync});
        };
        open_part(0);
        for (std::size_t i = 0; i < statements.size(); ++i) {
            queue(sent, statements[i].sql, values[i], false);
            if (ends_part(i)) {
                sync();
                open_part(i + 1);
            }
        }
        sync();
        results = collect(sent, wait);
    } catch (...) {
        // Results left unread: the connection is in no state to serve another call.
        if (PQexitPipelineMode(conn_) == 0) end();
        throw;
    }
    if (PQexitPipelineMode(conn_) == 0) end();

    // The first failure is the exchange's (those after it in its part were not run).
    std::vector<Result> answers;
    answers.reserve(statements.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        pg_result* result = results[i].raw();
        if (failed(result)) {
            for (std::size_t j = i; j < sent.size(); ++j) {
                if (sent[j].kind == Sent::Kind::prepare) prepared_.erase(prepared_.find(sent[j].prepared_sql));
            }
            // Once a cancel was asked for, whatever failed fails as the stop:
            // never as an error the pool would run again on a new connection.
            if (cancel_sent_ || (refuse_lock_waits && has_state(result, kLockNotAvailable))) throw_stopped();
            check(results[i], sent[i].doing());
        }
        if (sent[i].kind == Sent::Kind::statement) answers.push_back(std::move(results[i]));
    }
    return answers;
}

std::vector<Result> Connection::collect(std::vector<Sent>& sent, Wait& wait) {
    const core::BlockingRegion waiting;  // for the server: a run pool may add a thread beside this one
    const bool pipelined = PQpipelineStatus(conn_) != PQ_PIPELINE_OFF;
    for (int flushing; (flushing = PQflush(conn_)) != 0;) {
        if (flushing < 0) break;  // the connection broke: the results say so
        wait.until_ready(POLLIN | POLLOUT);
        if (PQconsumeInput(conn_) == 0) break;
    }
    std::vector<Result> results;
    results.reserve(sent.size());
    bool idle = false;  // the previous call returned no result: a second one means there are no more
    // A part's statements can all succeed and its commit, made on the sync,
    // still fail: that error comes before the sync and takes its place. Until
    // the sync itself arrives the part's outcome is not known.
    bool awaiting_sync = false;
    for (;;) {
        while (PQisBusy(conn_) != 0) {
            wait.until_ready(POLLIN);
            if (PQconsumeInput(conn_) == 0) break;  // PQgetResult reports the broken connection
        }
        pg_result* next = PQgetResult(conn_);
        if (next == nullptr) {
            if ((!pipelined && !results.empty()) || idle || broken()) break;
            idle = true;
            continue;
        }
        idle = false;
        Result result(next);
        const bool synced = PQresultStatus(next) == PGRES_PIPELINE_SYNC;
        if (synced && awaiting_sync) {
            awaiting_sync = false;
        } else if (!pipelined || results.size() < sent.size()) {
            awaiting_sync = !synced && pipelined && sent[results.size()].kind == Sent::Kind::sync;
            results.push_back(std::move(result));
        }
        if (pipelined && results.size() == sent.size() && !awaiting_sync) break;
    }
    // An exchange cut off before its last sync may or may not have committed:
    // it fails, and the pool runs it again as a retry on a new connection.
    if (results.size() < sent.size() || awaiting_sync) {
        for (std::size_t i = 0; i < results.size(); ++i) {
            if (failed(results[i].raw()) && !broken()) check(results[i], sent[i].doing());
        }
        throw_broken("a statement");
    }
    return results;
}

void Connection::queue_idle_bound(std::vector<Sent>& sent) {
    if (!own_session_ && !begin_reads_only_) {
        queue(sent, kIdleBoundHere, {kIdleInTransactionTimeout.c_str()}, true);
    } else if (own_session_ && begin_reads_only_ && idle_bound_is_ours_) {
        queue(sent, kNoIdleBound, {}, true);
    }
}

void Connection::end_transaction(bool commit) {
    if (pending_begin_ != nullptr) {
        pending_begin_ = nullptr;  // never sent: nothing is open
        return;
    }
    if (commit) {
        exec("COMMIT");
        return;
    }
    if (broken() || PQtransactionStatus(conn_) == PQTRANS_IDLE) return;
    try {
        const std::shared_ptr<core::CancelToken>& stop = core::RunCancellationScope::current();
        if (stop && stop->is_cancelled()) {
            // It must run though the run stopped, and within a bound: a
            // connection that does not answer is ended, which rolls back too.
            Wait wait(*this, nullptr, Clock::now() + kStopAnswerWait);
            if (PQsendQueryParams(conn_, "ROLLBACK", 0, nullptr, nullptr, nullptr, nullptr, 0) == 0) {
                throw_broken("ROLLBACK");
            }
            std::vector<Sent> sent{{Sent::Kind::internal}};
            check(collect(sent, wait).front(), "ROLLBACK");
        } else {
            exec("ROLLBACK");
        }
    } catch (...) {
        // A connection left inside a transaction must not serve the next operation.
        end();
    }
    if (!broken() && PQtransactionStatus(conn_) != PQTRANS_IDLE) end();
}

void Connection::exec_script(const char* sql) {
    if (pending_begin_ != nullptr) run_all({});
    if (broken()) throw_broken("a schema statement");
    const std::shared_ptr<core::CancelToken>& stop = core::RunCancellationScope::current();
    Wait wait(*this, stop && !stop->is_cancelled() ? stop.get() : nullptr, std::nullopt);
    if (PQsendQuery(conn_, sql) == 0) throw_broken("a schema statement");
    // Several statements in one text run as one implicit transaction: one result each, the first failure reported.
    std::vector<Sent> sent{{Sent::Kind::internal}};
    for (const Result& result : collect(sent, wait)) {
        if (cancel_sent_ && failed(result.raw())) throw_stopped();
        check(result, "a schema statement");
    }
}

}  // namespace tovaline::postgres
