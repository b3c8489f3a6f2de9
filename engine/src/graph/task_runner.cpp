#include "task_runner.hpp"

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <random>

#include "tovaline/core/cancellable_wait.hpp"
#include "tovaline/graph/errors.hpp"

namespace tovaline::graph {

namespace {

const RuntimeSettings& no_settings() {
    static const RuntimeSettings none;
    return none;
}

// Whether a node's failure may be tried again: not when it, or the failure that a
// nested run reports as its cause, is marked NotRetryable.
bool retryable(std::exception_ptr failure) {
    while (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const NotRetryable&) {
            return false;
        } catch (const NodeExecutionError& nested) {
            failure = nested.inner();
        } catch (...) {
            return true;
        }
    }
    return true;
}

}  // namespace

TaskRunner::TaskRunner(const CompiledGraph& graph, const RunConfig& config, const RunMetadata& metadata,
                       const RunAttachments& attachments, const RunLimits& limits, const StateWriter& state,
                       const EventSink* node_sink)
    : graph_(graph), config_(config), metadata_(metadata), attachments_(attachments), limits_(limits), state_(state),
      node_sink_(node_sink), settings_(attachments.settings ? *attachments.settings : no_settings()),
      run_key_(checkpoint::Checkpoint::generate_id()) {}

TaskRunner::~TaskRunner() {
    if (attachments_.cache) attachments_.cache->erase(cached_keys_);
}

void TaskRunner::run(const std::vector<Task>& tasks, const std::vector<std::size_t>& to_run,
                     std::vector<TaskOutcome>& outcomes,
                     const std::function<const RunContext&(std::size_t)>& context_for) {
    if (attachments_.workers && to_run.size() > 1) {
        run_on_workers(tasks, to_run, outcomes, context_for);
        return;
    }
    for (std::size_t i : to_run) {
        TaskOutcome& out = outcomes[i];
        asio::co_spawn(io_, run_task(tasks[i], context_for(i), out), [&out](std::exception_ptr error) {
            if (error && !out.error) out.error = error;
        });
    }
    io_.run();
    io_.restart();
}

// Runs the tasks at once on the engine's worker pool and waits for all of
// them. The state they read is not written until every one has finished.
void TaskRunner::run_on_workers(const std::vector<Task>& tasks, const std::vector<std::size_t>& to_run,
                                std::vector<TaskOutcome>& outcomes,
                                const std::function<const RunContext&(std::size_t)>& context_for) {
    std::mutex mutex;
    std::condition_variable all_done;
    std::size_t running = to_run.size();
    for (std::size_t i : to_run) {
        TaskOutcome& out = outcomes[i];
        asio::co_spawn(*attachments_.workers, run_task(tasks[i], context_for(i), out),
                       [&out, &mutex, &all_done, &running](std::exception_ptr error) {
                           std::lock_guard lock(mutex);
                           if (error && !out.error) out.error = error;
                           // Notified under the lock: the waiter owns these and may return at once.
                           if (--running == 0) all_done.notify_all();
                       });
    }
    std::unique_lock lock(mutex);
    all_done.wait(lock, [&] { return running == 0; });
}

// Per-node policy installed on the engine, then the engine's default, then
// the definition's policy for the node, then the definition's own default.
const RetryPolicy& TaskRunner::retry_policy(int index) const {
    if (auto found = settings_.node_retry.find(index); found != settings_.node_retry.end()) return found->second;
    if (settings_.retry) return *settings_.retry;
    const CompiledNode& node = graph_.nodes[static_cast<std::size_t>(index)];
    return node.retry_policy ? *node.retry_policy : graph_.retry_policy;
}

// The cache key of a task, or "" when its result must not come from (or go
// to) the cache: the node is not opted in, the run streams (a replay could
// not repeat the node's token events), or the task is handed a resume value.
std::string TaskRunner::cache_key(const Task& task, const RunContext& ctx) const {
    const auto& cached = settings_.cached;
    auto policy = cached.find(task.node);
    if (policy == cached.end() || !attachments_.cache || node_sink_ != nullptr || ctx.resume_value) return {};
    json input{{"channels", state_.values_object()}, {"send", task.send_input ? *task.send_input : json()}};
    std::string key = policy->second.scope == CacheScope::Reusable ? std::string("*") : run_key_;
    key += '\x1f';
    key += graph_.nodes[static_cast<std::size_t>(task.node)].name;
    key += '\x1f';
    key += policy->second.key_material ? policy->second.key_material(input) : canonical_text(input);
    return key;
}

asio::awaitable<void> TaskRunner::run_task(const Task& task, const RunContext& ctx, TaskOutcome& out) {
    if (limits_.stopped()) co_return;
    out.ran = true;
    const CompiledNode& node = graph_.nodes[static_cast<std::size_t>(task.node)];
    const RetryPolicy& policy = retry_policy(task.node);
    const std::string key = cache_key(task, ctx);
    if (!key.empty()) {
        if (auto hit = attachments_.cache->find(key)) {
            out.result = std::move(*hit);
            out.attempts = 0;
            co_return;
        }
    }
    const GraphState view(state_.state, task.send_input ? &*task.send_input : nullptr);
    const NodeInput input{&view, &ctx, node_sink_};
    for (int attempt = 1;; ++attempt) {
        out.attempts = attempt;
        std::exception_ptr failure;
        try {
            if (attachments_.node_interceptors) {
                GraphNode& target = *node.node;
                out.result = co_await attachments_.node_interceptors->call(
                    [&target](NodeInput in) { return target.run(in); }, input);
            } else {
                out.result = co_await node.node->run(input);
            }
            if (!key.empty()) remember(key, out.result);
            co_return;
        } catch (const NodeInterrupt& interrupt) {
            out.interrupt = interrupt;
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
        const bool again = attempt <= policy.max_retries && retryable(failure);
        if (again && !limits_.stopped()) co_await backoff(policy, attempt);
        // A cancellation or the deadline may have cut the wait short: no attempt starts after it.
        if (!again || limits_.stopped()) {
            out.error = failure;
            co_return;
        }
    }
}

void TaskRunner::remember(const std::string& key, const NodeResult& result) {
    attachments_.cache->insert(key, result);
    if (key.front() != '*') {
        std::lock_guard lock(cached_keys_mutex_);
        cached_keys_.push_back(key);
    }
}

// Waits before a retry; a cancellation or the deadline cuts it short.
asio::awaitable<void> TaskRunner::backoff(const RetryPolicy& policy, int attempt) {
    double spread = 0.0;
    if (policy.jitter_pct > 0) {
        thread_local std::minstd_rand random{std::random_device{}()};
        spread = std::uniform_real_distribution<double>(-1.0, 1.0)(random);
    }
    const double delay = retry_delay_ms(policy, attempt, spread);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<std::int64_t>(delay));
    if (metadata_.deadline) until = std::min(until, *metadata_.deadline);
    std::vector<std::shared_ptr<core::CancelToken>> tokens{config_.cancel_token, metadata_.budget_cancel_token};
    co_await core::wait_until(until, std::move(tokens));
}

}  // namespace tovaline::graph
