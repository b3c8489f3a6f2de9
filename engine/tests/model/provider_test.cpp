// The provider and tool interfaces' default members.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include <future>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tovaline/model/provider.hpp"
#include "tovaline/model/tool.hpp"

namespace tovaline {
namespace {

// Replies with the last message's content; remembers the thread it ran on.
class EchoProvider : public model::Provider {
public:
    // Records the thread it runs on, then blocks on `gate` when a test set one, so a test can hold
    // the completion until another handler has run. The model name "fail" makes it throw
    // std::invalid_argument, which lets the async tests check that errors reach the caller.
    // Otherwise it echoes the last message's content as the assistant's reply.
    model::ChatCompletion complete(const model::CompletionParams& params) override {
        ran_on = std::this_thread::get_id();
        if (gate != nullptr) gate->wait();
        if (params.model == "fail") throw std::invalid_argument("bad model");
        model::ChatCompletion result;
        result.message.role = "assistant";
        // With no messages the reply is empty; back() on an empty vector would be undefined.
        result.message.content = params.messages.empty() ? "" : params.messages.back().content;
        return result;
    }
    std::string get_name() const override { return "echo"; }

    std::thread::id ran_on;
    // Not owned; null means complete never waits.
    std::latch* gate = nullptr;
};

// Overrides only get_name, so complete stays the base default, which the test expects to throw
// std::logic_error.
class NameOnlyProvider : public model::Provider {
public:
    std::string get_name() const override { return "name-only"; }
};

// One user message carrying `text`. The model name defaults to "m"; passing "fail" makes
// EchoProvider throw.
model::CompletionParams ask(const std::string& text, const std::string& model = "m") {
    model::CompletionParams params;
    params.model = model;
    model::ChatMessage message;
    message.role = "user";
    message.content = text;
    params.messages.push_back(message);
    return params;
}

// Spawns the awaitable with use_future and drives `io` on the calling thread until it has no work
// left. future.get() then returns the value or rethrows the coroutine's exception. restart() is
// needed because a test may reuse an io_context whose earlier run() already returned.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> awaitable) {
    auto future = asio::co_spawn(io, std::move(awaitable), asio::use_future);
    io.restart();
    io.run();
    return future.get();
}

// The default complete_stream hands the whole reply to the sink as one chunk. An empty reply
// yields no chunk, and an empty callback is never called.
TEST(ProviderDefaults, StreamEmitsTheWholeReplyOnceAndNothingWhenEmptyOrUnheard) {
    EchoProvider provider;
    std::vector<std::string> chunks;
    model::ChunkCallback sink = [&](const std::string& chunk) { chunks.push_back(chunk); };

    EXPECT_EQ(provider.complete_stream(ask("hello"), sink).message.content, "hello");
    EXPECT_EQ(chunks, std::vector<std::string>{"hello"});
    provider.complete_stream(ask(""), sink);
    // The "" reply added nothing, so only the earlier "hello" chunk is there.
    EXPECT_EQ(chunks.size(), 1U);
    EXPECT_EQ(provider.complete_stream(ask("quiet"), model::ChunkCallback{}).message.content, "quiet");
}

TEST(ProviderDefaults, CompleteWithoutAnOverrideIsAnError) {
    NameOnlyProvider provider;
    EXPECT_THROW(provider.complete(ask("x")), std::logic_error);
}

TEST(ProviderDefaults, AsyncCompletionRunsOffTheCallersThreadWhichStaysFree) {
    EchoProvider provider;
    std::latch gate(1);
    provider.gate = &gate;
    asio::io_context io;
    // The provider blocks until a handler on the caller's own executor opens the
    // gate: this finishes only if the caller's thread is free while it waits.
    asio::post(io, [&] { gate.count_down(); });
    // complete blocks on the gate, which only the handler posted to `io` opens. The call therefore
    // finishes only if the completion runs somewhere other than the single thread that drives
    // `io`.
    const model::ChatCompletion result = run(io, provider.complete_async(ask("async")));
    EXPECT_EQ(result.message.content, "async");
    // The test thread is the one running `io`, so this shows the work ran on another thread.
    EXPECT_NE(provider.ran_on, std::this_thread::get_id());
}

TEST(ProviderDefaults, AsyncCompletionCopiesItsRequestAndCarriesErrors) {
    EchoProvider provider;
    asio::io_context io;
    auto awaitable = [&] {
        model::CompletionParams params = ask("copied");
        // The awaitable outlives `params`, so it must carry its own copy of the request; "copied"
        // coming back proves it did.
        return provider.complete_async(params);  // params dies before the call runs
    }();
    EXPECT_EQ(run(io, std::move(awaitable)).message.content, "copied");
    // The exception thrown inside complete reaches the caller through future.get() in run.
    EXPECT_THROW(run(io, provider.complete_async(ask("x", "fail"))), std::invalid_argument);
}

// With an empty callback, invoke produces no chunks. With a listener, it delivers the whole reply
// as one chunk.
TEST(ProviderDefaults, InvokeStreamsOnlyWhenSomeoneListens) {
    EchoProvider provider;
    asio::io_context io;
    std::vector<std::string> chunks;
    run(io, provider.invoke(ask("plain"), model::ChunkCallback{}));
    EXPECT_TRUE(chunks.empty());
    run(io, provider.invoke(ask("streamed"), [&](const std::string& chunk) { chunks.push_back(chunk); }));
    EXPECT_EQ(chunks, std::vector<std::string>{"streamed"});
}

class UpperTool : public model::Tool {
public:
    model::ChatTool get_definition() const override { return model::ChatTool{"upper", "upper-cases", json::object()}; }
    std::string execute(const json& arguments) override {
        std::string text = arguments.at("text").get<std::string>();
        // The cast to unsigned char keeps std::toupper defined for bytes above 127.
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    }
    std::string get_name() const override { return "upper"; }
};

TEST(ToolDefaults, AsyncExecutionRunsExecuteAndCarriesErrors) {
    UpperTool tool;
    asio::io_context io;
    EXPECT_EQ(run(io, tool.execute_async(json{{"text", "abc"}})), "ABC");
    // With no "text" key, at() throws, and execute_async passes that json exception on to the
    // caller.
    EXPECT_THROW(run(io, tool.execute_async(json::object())), json::exception);
}

TEST(RateLimitErrorRecord, CarriesMessageAndDelay) {
    // The second argument becomes retry_after_seconds.
    const model::RateLimitError error("slow down", 7);
    EXPECT_STREQ(error.what(), "slow down");
    EXPECT_EQ(error.retry_after_seconds, 7);
}

}  // namespace
}  // namespace tovaline
