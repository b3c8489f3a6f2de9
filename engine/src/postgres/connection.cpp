#include "tovaline/postgres/connection.hpp"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <utility>

#include "tovaline/core/blocking_region.hpp"
#include "tovaline/core/cancel_token.hpp"
#include "tovaline/core/run_cancellation.hpp"

namespace tovaline::postgres {
namespace {

// SQLSTATEs of a statement the server cancelled on request, and of a lock wait refused by lock_timeout.
constexpr const char* kQueryCanceled = "57014";
constexpr const char* kLockNotAvailable = "55P03";

void trim_trailing_newlines(std::string& text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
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

Connection::Connection(const std::string& conn_str, std::string_view what) : what_(what), conn_str_(conn_str) {
    // libpq reads the settings as a C string: a NUL would drop the settings after it.
    if (conn_str.find('\0') != std::string::npos) {
        throw std::invalid_argument(what_ + ": the connection string contains a NUL character");
    }
    // The caller's string comes last and is expanded, so its own settings win;
    // without one, a connection attempt gives up after 10 seconds instead of hanging.
    const char* keywords[] = {"connect_timeout", "fallback_application_name", "dbname", nullptr};
    const char* values[] = {"10", "tovaline", conn_str.c_str(), nullptr};
    conn_ = PQconnectdbParams(keywords, values, /*expand_dbname=*/1);
    if (conn_ == nullptr) throw std::runtime_error(what_ + ": cannot connect: out of memory");
    if (PQstatus(conn_) != CONNECTION_OK) {
        std::string message = PQerrorMessage(conn_);
        PQfinish(conn_);
        conn_ = nullptr;
        trim_trailing_newlines(message);
        throw std::runtime_error(what_ + ": cannot connect to the database: " + redact_secrets(message, conn_str_));
    }
    // Server notices (such as "relation already exists, skipping") are not errors.
    PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
}

Connection::~Connection() {
    PQfinish(conn_);
    if (woken_ >= 0) ::close(woken_);
}

bool Connection::broken() const { return PQstatus(conn_) == CONNECTION_BAD; }

void Connection::check(const Result& result, std::string_view doing) const {
    const ExecStatusType status = result.raw() != nullptr ? PQresultStatus(result.raw()) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return;
    std::string message = result.raw() != nullptr ? PQresultErrorMessage(result.raw()) : PQerrorMessage(conn_);
    trim_trailing_newlines(message);
    throw std::runtime_error(what_ + ": " + std::string(doing) + " failed: " + redact_secrets(message, conn_str_));
}

Result Connection::exec(const std::string& sql, const std::vector<Param>& params) {
    std::vector<std::string> owned;  // NUL-terminated copies: libpq reads C strings
    owned.reserve(params.size());
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const Param& param : params) {
        if (!param) {
            values.push_back(nullptr);
            continue;
        }
        if (param->find('\0') != std::string_view::npos) {
            throw std::invalid_argument(what_ + ": text values may not contain a NUL character");
        }
        owned.emplace_back(*param);
        values.push_back(owned.back().c_str());
    }

    const std::shared_ptr<core::CancelToken>& cancel = core::RunCancellationScope::current();
    if (!cancel || !cancel->is_cancelled()) return run_prepared(sql, values, cancel.get(), false);
    // The run is cancelled already: the statement still runs (the last saves
    // of a stopped run), but may not wait for a lock, as SQLite's lock wait
    // ends at once for such a run.
    if (PQtransactionStatus(conn_) == PQTRANS_INTRANS) {
        exec_script("SET LOCAL lock_timeout = 1");  // for the rest of the transaction, which the cancel ends
        return run_prepared(sql, values, nullptr, true);
    }
    exec_script("SET lock_timeout = 1");
    std::optional<Result> result;
    std::exception_ptr failure;
    try {
        result.emplace(run_prepared(sql, values, nullptr, true));
    } catch (...) {
        failure = std::current_exception();
    }
    exec_script("RESET lock_timeout");
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

Result Connection::run_prepared(const std::string& sql, const std::vector<const char*>& values,
                                const core::CancelToken* cancel, bool lock_waits_refused) {
    auto found = prepared_.find(sql);
    if (found == prepared_.end()) {
        // Preparing reads the tables the statement names, so it may wait for their locks too.
        std::string name = "tovaline_" + std::to_string(prepared_.size() + 1);
        const int sent = PQsendPrepare(conn_, name.c_str(), sql.c_str(), static_cast<int>(values.size()), nullptr);
        check(sent_result(sent, cancel, lock_waits_refused), "preparing a statement");
        found = prepared_.emplace(sql, std::move(name)).first;
    }
    const int sent = PQsendQueryPrepared(conn_, found->second.c_str(), static_cast<int>(values.size()), values.data(),
                                         nullptr, nullptr, 0);
    Result result = sent_result(sent, cancel, lock_waits_refused);
    check(result, "a statement");
    return result;
}

Result Connection::sent_result(int sent, const core::CancelToken* cancel, bool lock_waits_refused) {
    if (sent == 0) return Result(nullptr);  // check() reports the connection's error
    const core::BlockingRegion waiting;     // for the server: a run pool may add a thread beside this one
    const bool cancelled = cancel != nullptr && wait_hearing(*cancel);
    // The statement's one result, then the end of its results.
    pg_result* kept = nullptr;
    while (pg_result* next = PQgetResult(conn_)) {
        if (kept == nullptr || PQresultStatus(kept) != PGRES_FATAL_ERROR) std::swap(kept, next);
        PQclear(next);
    }
    Result result(kept);
    const char* state = kept != nullptr ? PQresultErrorField(kept, PG_DIAG_SQLSTATE) : nullptr;
    if (state != nullptr && ((cancelled && std::strcmp(state, kQueryCanceled) == 0) ||
                             (lock_waits_refused && std::strcmp(state, kLockNotAvailable) == 0))) {
        throw std::runtime_error(what_ + ": run cancelled while waiting for a statement to finish");
    }
    return result;
}

bool Connection::wait_hearing(const core::CancelToken& cancel) {
    const int socket = PQsocket(conn_);
    if (socket < 0) return false;  // no connection to wait on: PQgetResult reports why
    if (woken_ < 0) {
        woken_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (woken_ < 0) throw std::runtime_error(what_ + ": cannot make an event descriptor to wait on");
    }
    bool cancelled = false;
    {
        // Runs on the cancelling thread: it only wakes this one, which sends the
        // server's cancel request itself (a connection of its own to the server).
        std::stop_callback wake(cancel.stop_token(), [woken = woken_] {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(woken, &one, sizeof one);
        });
        while (PQisBusy(conn_) != 0) {
            pollfd ready[2] = {{socket, POLLIN, 0}, {woken_, POLLIN, 0}};
            if (::poll(ready, cancelled ? 1 : 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;  // PQgetResult waits on its own
            }
            if (!cancelled && ready[1].revents != 0) {
                cancel_running_statement();
                cancelled = true;
            }
            if (ready[0].revents != 0 && PQconsumeInput(conn_) == 0) break;  // the connection broke: PQgetResult says so
        }
    }
    // A wake that came once the result was in must not end the next wait.
    std::uint64_t wakes = 0;
    [[maybe_unused]] const ssize_t read = ::read(woken_, &wakes, sizeof wakes);
    return cancelled;
}

void Connection::cancel_running_statement() {
    PGcancel* request = PQgetCancel(conn_);
    if (request == nullptr) return;
    // A request that fails leaves the statement to finish as it would have.
    char error[256];
    PQcancel(request, error, sizeof error);
    PQfreeCancel(request);
}

void Connection::exec_script(const char* sql) {
    // Several statements in one call run as one implicit transaction; PQexec
    // reports the first failure.
    check(Result(PQexec(conn_, sql)), "a schema statement");
}

}  // namespace tovaline::postgres
