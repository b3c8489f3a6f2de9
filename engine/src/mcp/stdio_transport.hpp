#pragma once
// The stdio transport: the server is a child process started from an argument
// list (no shell), spoken to in JSON-RPC messages of one line each over its
// standard input and output; its standard error is the parent's. Responses are
// read on the runtime's I/O thread and matched to their requests by id, so calls
// overlap when the server handles them concurrently; a caller waiting for its
// reply is a suspended coroutine, not a thread.
//
// Callers queue their messages and the I/O thread writes them as the server
// reads, so a server that stops reading its input holds up no caller beyond its
// deadline or cancellation.
//
// When the transport goes, the child's input is closed (a server ends on that);
// one that is still running after a grace period is terminated, then killed, and
// reaped, all on the I/O thread, so the destructor never waits for the child.
// At interpreter exit, when the I/O thread has stopped, the child is asked to
// terminate at once and killed after the grace period.

#include <memory>
#include <string>
#include <vector>

#include "transport.hpp"

namespace tovaline::mcp {

class StdioTransport final : public Transport {
public:
    // Starts the server; argv[0] is looked up in PATH. std::invalid_argument for
    // an empty list or an argument with a NUL byte, MCPError when it cannot start.
    explicit StdioTransport(const std::vector<std::string>& argv);
    ~StdioTransport() override;

    // request_async() run to its end here (core/run_here.hpp): a plain thread
    // blocks, a run on a fiber suspends.
    json request(const json& request, std::chrono::milliseconds timeout,
                 const std::shared_ptr<core::CancelToken>& cancel) override;
    // Waits for the reply as a suspended coroutine: no thread per call in flight.
    asio::awaitable<json> request_async(json request, std::chrono::milliseconds timeout,
                                        std::shared_ptr<core::CancelToken> cancel) override;
    // Queues the message: never blocks.
    void notify(const json& notification, std::chrono::milliseconds timeout) override;
    asio::awaitable<void> notify_async(json notification, std::chrono::milliseconds timeout) override;

    struct Channel;

private:
    std::shared_ptr<Channel> channel_;
};

}  // namespace tovaline::mcp
