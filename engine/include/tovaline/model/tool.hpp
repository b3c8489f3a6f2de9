#pragma once
// The tool interfaces: what a graph calls when a model asks for a tool.
//
// Header-only, so the graph engine can hold and call tools without linking the
// model library.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "tovaline/core/json.hpp"
#include "tovaline/model/blocking_calls.hpp"
#include "tovaline/model/chat.hpp"

namespace tovaline::core {
class CancelToken;
}  // namespace tovaline::core
namespace tovaline::store {
class Store;
}  // namespace tovaline::store

namespace tovaline::model {

class Tool {
public:
    virtual ~Tool() = default;

    // What the model is told about the tool (name, description, argument schema).
    virtual ChatTool get_definition() const = 0;
    virtual std::string execute(const json& arguments) = 0;
    virtual std::string get_name() const = 0;

    // Base: execute() on a pool thread (blocking_calls.hpp), so the caller's
    // executor stays free. Tools with real asynchronous I/O override it.
    // `arguments` is copied before this returns.
    virtual asio::awaitable<std::string> execute_async(const json& arguments) {
        return model::run_blocking<std::string>([this, args = arguments] { return execute(args); });
    }
};

// What a run tells a tool about the call it is making.
struct ToolExecutionContext {
    std::shared_ptr<core::CancelToken> cancel_token;  // may be empty
    std::shared_ptr<store::Store> store;               // the run's long-term store; may be empty
    std::string thread_id;
    std::string node_name;
    std::string tool_name;
    std::string tool_call_id;
    std::int64_t step = 0;     // superstep of the calling node
    std::int64_t attempt = 0;  // attempt of the calling node, from 1
    std::shared_ptr<const json> run_metadata;  // the run's metadata; may be empty
    bool streaming = false;    // the run streams events
    bool resumed = false;      // the run resumed from a checkpoint
};

// A second interface a tool may also implement to receive the run's context.
// Holders of a Tool find it by dynamic_cast.
class ContextualAsyncTool {
public:
    virtual ~ContextualAsyncTool() = default;
    virtual asio::awaitable<std::string> execute_with_context(const json& arguments, ToolExecutionContext context) = 0;
};

}  // namespace tovaline::model
