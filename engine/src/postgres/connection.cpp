#include "tovaline/postgres/connection.hpp"

#include <libpq-fe.h>

#include <cstdlib>
#include <stdexcept>

namespace tovaline::postgres {
namespace {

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

Connection::~Connection() { PQfinish(conn_); }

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

    auto found = prepared_.find(sql);
    if (found == prepared_.end()) {
        std::string name = "tovaline_" + std::to_string(prepared_.size() + 1);
        check(Result(PQprepare(conn_, name.c_str(), sql.c_str(), static_cast<int>(params.size()), nullptr)),
              "preparing a statement");
        found = prepared_.emplace(sql, std::move(name)).first;
    }
    Result result(PQexecPrepared(conn_, found->second.c_str(), static_cast<int>(values.size()), values.data(),
                                 nullptr, nullptr, 0));
    check(result, "a statement");
    return result;
}

void Connection::exec_script(const char* sql) {
    // Several statements in one call run as one implicit transaction; PQexec
    // reports the first failure.
    check(Result(PQexec(conn_, sql)), "a schema statement");
}

}  // namespace tovaline::postgres
