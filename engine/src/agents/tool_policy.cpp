/*
 * Checks tool execution policies and keeps them per tool name in a registry guarded by a shared
 * mutex. Writers validate before taking the exclusive lock, so an invalid policy throws and leaves
 * the registry unchanged, while readers take a shared lock and return copies. A controller built
 * without a lease table gets the one lease_table_for gives for its registry, so controllers made
 * from one registry share their limits.
 */
#include "tovaline/agents/tool_policy.hpp"

#include "tovaline/agents/tool_execution.hpp"

#include <mutex>
#include <stdexcept>
#include <utility>

namespace tovaline::agents {

void ToolExecutionPolicy::validate() const {
    const auto fail = [](const char* what) {
        throw std::invalid_argument(std::string("ToolExecutionPolicy: ") + what);
    };
    // Any value above ExternalLimited, the last known enumerator, is rejected; the cast compares
    // both as unsigned bytes.
    if (static_cast<std::uint8_t>(concurrency) > static_cast<std::uint8_t>(ToolConcurrency::ExternalLimited))
        fail("concurrency is not a known ToolConcurrency");
    // A slot count of zero would make every call wait forever.
    if (capacity == 0) fail("capacity must be at least 1");
    if (resource_key_template.empty()) fail("resource_key_template must not be empty");
    if (queue_timeout_ms < 0) fail("queue_timeout_ms must not be negative");
    if (execution_timeout_ms < 0) fail("execution_timeout_ms must not be negative");
    if (max_attempts == 0) fail("max_attempts must be at least 1");
    if (min_interval_ms < 0) fail("min_interval_ms must not be negative");
    if (max_result_bytes < 0) fail("max_result_bytes must not be negative");
}

void ToolExecutionPolicyRegistry::upsert(std::string tool_name, ToolExecutionPolicy policy) {
    policy.validate();
    std::unique_lock lock(mutex_);
    policies_.insert_or_assign(std::move(tool_name), std::move(policy));
}

void ToolExecutionPolicyRegistry::erase(std::string_view tool_name) {
    std::unique_lock lock(mutex_);
    if (auto entry = policies_.find(tool_name); entry != policies_.end()) policies_.erase(entry);
}

void ToolExecutionPolicyRegistry::set_default(ToolExecutionPolicy policy) {
    policy.validate();
    std::unique_lock lock(mutex_);
    default_policy_ = std::move(policy);
}

// Falls back to the registry's default policy when the tool has none; find returns nullopt
// instead, which lets a caller tell a registered policy from the default.
ToolExecutionPolicy ToolExecutionPolicyRegistry::resolve(std::string_view tool_name) const {
    std::shared_lock lock(mutex_);
    if (auto entry = policies_.find(tool_name); entry != policies_.end()) return entry->second;
    return default_policy_;
}

std::optional<ToolExecutionPolicy> ToolExecutionPolicyRegistry::find(std::string_view tool_name) const {
    std::shared_lock lock(mutex_);
    if (auto entry = policies_.find(tool_name); entry != policies_.end()) return entry->second;
    return std::nullopt;
}

ToolExecutionController::ToolExecutionController(ToolExecutionControllerConfig config)
    : config_(std::move(config)) {
    if (!config_.leases) config_.leases = lease_table_for(config_.policies);
}

}  // namespace tovaline::agents
