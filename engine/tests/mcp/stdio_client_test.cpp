// The stdio transport against small shell servers that misbehave on purpose.
// The client numbers its requests from 1, so a script knows the ids it answers:
// initialize is 1, the first call after the handshake 2.
#include "tovaline/mcp/client.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "tovaline/core/cancelled_exception.hpp"
#include "tovaline/mcp/errors.hpp"

using namespace tovaline;
using namespace tovaline::mcp;
using namespace std::chrono_literals;

namespace {

const std::string kInitialized =
    R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":{},"serverInfo":{"name":"sh"}}})";

MCPClient shell_server(const std::string& script) { return MCPClient(std::vector<std::string>{"/bin/sh", "-c", script}); }

// A call whose token is cancelled while it waits ends at once with CancelledException.
void expect_a_call_to_end_on_cancellation(MCPClient& client) {
    auto token = std::make_shared<core::CancelToken>();
    std::thread canceller([token] {
        std::this_thread::sleep_for(100ms);
        token->cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(client.call_tool("t", json::object(), token), core::CancelledException);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    canceller.join();
}

// The pid a server script wrote to `file` (echo $$ > file); 0 when none.
pid_t pid_in(const std::string& file) {
    std::ifstream text(file);
    pid_t pid = 0;
    text >> pid;
    return pid;
}

std::string handshake() { return "read line; echo '" + kInitialized + "'; read line; "; }

std::string failure_of(MCPClient& client) {
    try {
        client.call_tool("t", json::object());
    } catch (const MCPError& error) {
        return error.what();
    }
    return "no error";
}

TEST(MCPStdio, AcceptsAnOlderProtocolAndAnswersThePing) {
    const std::string answers = testing::TempDir() + "mcp_ping_answer.txt";
    std::remove(answers.c_str());
    // Before the result of the call, the server pings the client, stores the answer
    // and sends a stray line, a notification and a response nobody asked for.
    MCPClient client = shell_server(
        handshake() + "read line; echo '{\"jsonrpc\":\"2.0\",\"id\":\"s1\",\"method\":\"ping\"}'; read answer; "
                      "echo \"$answer\" > " + answers + "; echo 'not json'; "
                      "echo '{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{}}'; "
                      "echo '{\"jsonrpc\":\"2.0\",\"id\":99,\"result\":{}}'; "
                      "echo '{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"content\":[]}}'; read line");
    EXPECT_EQ(client.call_tool("t", json::object()), json::parse(R"({"content": []})"));
    EXPECT_EQ(client.get_initialize_result().protocol_version, "2025-06-18");
    std::ifstream file(answers);
    std::stringstream answer;
    answer << file.rdbuf();
    EXPECT_EQ(json::parse(answer.str()), json::parse(R"({"jsonrpc": "2.0", "id": "s1", "result": {}})"));
}

TEST(MCPStdio, ServerFaults) {
    struct Case {
        std::string script;
        std::string expected;
    } cases[] = {
        // The client meets the exit as the end of the server's output or as a
        // write that fails first: either way it reports the exit status.
        {"exit 3", "(exit status 3)"},
        // Closes its output and goes on reading: still running, so it has not exited.
        {handshake() + "exec >&-; while read line; do :; done", "MCP server '/bin/sh' closed its output"},
        {"read line; echo '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":\"1999-01-01\"}}'; read line",
         "speaks protocol version '1999-01-01'"},
        {handshake() + "read line; head -c 17000000 /dev/zero | tr '\\0' a; read line", "longer than 16777216 bytes"},
        {handshake() + "read line; echo '{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"content\":3}}'; read line",
         "no error"},  // call_tool hands back the raw result
    };
    for (const auto& c : cases) {
        MCPClient client = shell_server(c.script);
        const auto started = std::chrono::steady_clock::now();
        const std::string failure = failure_of(client);
        EXPECT_NE(failure.find(c.expected), std::string::npos) << c.script << ": " << failure;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.script;
    }
}

// A reply the client cannot take fails the call it names at once, wherever the
// id stands in it, instead of leaving the call to its timeout.
TEST(MCPStdio, AMalformedReplyFailsItsCallAtOnce) {
    struct Case {
        std::string reply;
        std::string expected;
    } cases[] = {
        {R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"\ud800"}]}})",
         "MCP server '/bin/sh': malformed reply: malformed JSON at byte"},
        {R"({"jsonrpc":"2.0","result":{"content":[{"type":"text","text":"\udc00"}]},"id" : 2})",
         "MCP server '/bin/sh': malformed reply: malformed JSON at byte"},
        {R"({"jsonrpc":"2.0","id":2})",
         "MCP server '/bin/sh': malformed reply: the response to request 2 holds neither a result nor an error"},
        {R"({"jsonrpc":"2.0","id":2,"result":{"text":"\u12"}})", "malformed reply: malformed JSON at byte"},
    };
    for (const auto& c : cases) {
        MCPClient client = shell_server(handshake() + "read line; printf '%s\\n' '" + c.reply + "'; while read line; do :; done");
        EXPECT_NE(failure_of(client).find(c.expected), std::string::npos) << c.reply;
    }
}

// A reply whose id cannot be read answers nobody: it is reported on standard
// error and dropped, and the call still gets its own response.
TEST(MCPStdio, AReplyWithoutAReadableIdIsReportedAndDropped) {
    const std::string replies[] = {
        R"({"jsonrpc":"2.0","id":"two","result":{}})",
        R"({"jsonrpc":"2.0","result":{"text":"\ud800"}})",
        R"({"jsonrpc":"2.0","result":{}})",
    };
    std::string script = handshake() + "read line; ";
    for (const auto& reply : replies) script += "printf '%s\\n' '" + reply + "'; ";
    script += R"(echo '{"jsonrpc":"2.0","id":2,"result":{"content":[]}}'; while read line; do :; done)";
    MCPClient client = shell_server(script);
    client.initialize();
    testing::internal::CaptureStderr();
    const json result = client.call_tool("t", json::object());
    const std::string reported = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, json::parse(R"({"content": []})"));
    for (const char* expected : {"malformed reply: a response whose id is not an integer; dropped",
                                 "malformed reply: malformed JSON at byte",
                                 "malformed reply: a message that names no request; dropped"})
        EXPECT_NE(reported.find(expected), std::string::npos) << reported;
}

TEST(MCPStdio, MalformedToolResultIsAnError) {
    MCPClient client = shell_server(
        handshake() + "read line; echo '{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"content\":3}}'; read line");
    EXPECT_THROW(client.call_tool_result("t", json::object()), MCPError);
}

TEST(MCPStdio, CancellationEndsTheWait) {
    // Reads on and never answers (ends when its input closes).
    MCPClient client = shell_server(handshake() + "while read line; do :; done");
    client.initialize();
    expect_a_call_to_end_on_cancellation(client);
}

}  // namespace

namespace {

TEST(MCPStdio, ACancelledTokenSendsNothing) {
    const std::string received = testing::TempDir() + "mcp_cancelled_calls.txt";
    std::remove(received.c_str());
    MCPClient client = shell_server(handshake() + "while read line; do echo \"$line\" >> " + received + "; done");
    client.initialize();
    auto token = std::make_shared<core::CancelToken>();
    token->cancel();
    EXPECT_THROW(client.call_tool("t", json::object(), token), core::CancelledException);
    EXPECT_THROW(client.list_tools(std::nullopt, token), core::CancelledException);
    std::ifstream file(received);
    EXPECT_FALSE(file.good() && file.peek() != std::ifstream::traits_type::eof());
}

}  // namespace

namespace {

TEST(MCPStdio, ResponsesFindTheirCallersInAnyOrder) {
    const auto answer = [](int id) {
        return "echo '{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"" +
               std::to_string(id) + "\"}]}}'; ";
    };
    // Answers the two calls only once both are in, the later one first.
    MCPClient client = shell_server(handshake() + "read a; read b; " + answer(3) + answer(2) + "while read line; do :; done");
    client.initialize();
    std::string first;
    std::string second;
    std::thread other([&] { first = client.call_tool("t", json::object())["content"][0]["text"].get<std::string>(); });
    second = client.call_tool("t", json::object())["content"][0]["text"].get<std::string>();
    other.join();
    EXPECT_EQ(std::set<std::string>({first, second}), std::set<std::string>({"2", "3"}));
}

}  // namespace

namespace {

// A server that answers the handshake and then never reads again: its input
// pipe fills, and a call whose message does not fit must still end.
TEST(MCPStdio, AServerThatStopsReadingCannotHoldACallOrTheClient) {
    const std::string pid_file = testing::TempDir() + "mcp_deaf_server.pid";
    std::remove(pid_file.c_str());
    auto client = std::make_unique<MCPClient>(
        std::vector<std::string>{"/bin/sh", "-c", "echo $$ > " + pid_file + "; " + handshake() + "exec sleep 600"});
    client->initialize();
    const pid_t pid = pid_in(pid_file);
    ASSERT_GT(pid, 0);

    const json big = {{"text", std::string(4 << 20, 'a')}};
    auto token = std::make_shared<core::CancelToken>();
    std::promise<std::string> outcome;
    auto ended = outcome.get_future();
    std::thread caller([&] {
        try {
            client->call_tool("t", big, token);
            outcome.set_value("answered");
        } catch (const std::exception& error) {
            outcome.set_value(error.what());
        }
    });
    std::this_thread::sleep_for(200ms);
    token->cancel();
    const bool ended_in_time = ended.wait_for(5s) == std::future_status::ready;
    if (!ended_in_time) ::kill(pid, SIGKILL);  // frees the stuck writer, so the test can report
    caller.join();
    EXPECT_TRUE(ended_in_time) << "the cancelled call stayed blocked on the full pipe";
    EXPECT_NE(ended.get().find("cancelled"), std::string::npos);

    // Dropping the client neither waits for the server nor for the pipe.
    const auto started = std::chrono::steady_clock::now();
    client.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

}  // namespace

namespace {

// One caller's handshake that the server never answers holds up no other
// caller's cancellation.
TEST(MCPStdio, AWaitForAnotherCallersHandshakeEndsOnCancellation) {
    const std::string pid_file = testing::TempDir() + "mcp_mute_server.pid";
    std::remove(pid_file.c_str());
    MCPClient client = shell_server("echo $$ > " + pid_file + "; while read line; do :; done");
    std::thread first([&] { EXPECT_THROW(client.initialize(), MCPError); });
    std::this_thread::sleep_for(200ms);  // the first handshake is under way

    expect_a_call_to_end_on_cancellation(client);

    const pid_t pid = pid_in(pid_file);
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);  // ends the first handshake
    first.join();
}

}  // namespace
