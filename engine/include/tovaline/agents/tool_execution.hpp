#pragma once
// Enforcement of tool execution policies: every tool call of a graph runs
// through execute_under_policy(), which admits it when the tool's policy allows,
// makes it wait (asynchronously, cancellably, for a bounded time) when it does
// not yet, and refuses it when too many calls already wait. See docs/agents.md.

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "tovaline/agents/tool_policy.hpp"
#include "tovaline/core/json.hpp"

namespace tovaline::core {
class CancelToken;
}  // namespace tovaline::core

namespace tovaline::agents {

// A call its policy refused without running it: the wait queue of its resource
// was full (max_pending), or it waited longer than queue_timeout_ms.
class ToolPolicyRefusal : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The resource key of one call: the template with "{tool}" replaced by the
// tool's name and "{args.NAME}" by the text of the argument NAME (a string as
// it is, any other value as compact JSON, a missing one as nothing).
std::string expand_resource_key(const std::string& key_template, const std::string& tool_name, const json& arguments);

using ToolRun = std::function<asio::awaitable<std::string>()>;

// Runs `run` when the policy that `controller` resolves for `tool_name` admits
// the call, and returns what it returns. A wait suspends the calling coroutine
// (its executor must run handlers one at a time, as a run's own context does)
// and ends early with core::CancelledException once `cancel` is cancelled.
// ToolPolicyRefusal when the call is refused; nothing runs then.
asio::awaitable<std::string> execute_under_policy(ToolExecutionController& controller, const std::string& tool_name,
                                                  const json& arguments, std::shared_ptr<core::CancelToken> cancel,
                                                  ToolRun run);

// The controller of engines that have none installed: one per process, with the
// default (keyed-exclusive) policy for every tool.
ToolExecutionController& default_tool_execution_controller();

// The table a controller keeps its calls in flight in when its configuration
// names none: controllers made from one registry share one table, and with it
// their limits; a controller without a registry gets a table of its own.
std::shared_ptr<ToolLeaseTable> lease_table_for(const std::shared_ptr<ToolExecutionPolicyRegistry>& policies);

}  // namespace tovaline::agents
