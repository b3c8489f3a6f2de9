#pragma once
// One libpq connection: statements run with bound text parameters only (each
// distinct statement prepared once per connection), errors thrown as
// std::runtime_error with any password of the connection string removed.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct pg_conn;
struct pg_result;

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
    // Runs statements without parameters (BEGIN, COMMIT, schema changes).
    void exec_script(const char* sql);

    // True once libpq has seen the server go away (terminated session, restart,
    // network loss): the connection is useless and must be replaced.
    bool broken() const;

private:
    // Throws unless `result` reports success.
    void check(const Result& result, std::string_view doing) const;

    pg_conn* conn_ = nullptr;
    std::string what_;
    std::string conn_str_;  // for redaction of libpq messages only
    std::unordered_map<std::string, std::string> prepared_;  // SQL text -> statement name
};

// Removes the password a connection string carries (in URI or key=value form,
// raw or percent-encoded) from a message that libpq built from it.
std::string redact_secrets(std::string message, std::string_view conn_str);

}  // namespace tovaline::postgres
