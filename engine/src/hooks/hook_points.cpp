// The hook points on the graph core's seams. An event's data is built only when
// some definition fires at its phase.
#include "tovaline/hooks/hook_points.hpp"

#include <initializer_list>

#include "tovaline/core/cancelled_exception.hpp"
#include "tovaline/core/message_text.hpp"
#include "tovaline/graph/run_observer.hpp"
#include "tovaline/model/call_interceptors.hpp"
#include "tovaline/hooks/provider_hooks.hpp"

namespace tovaline::hooks {

namespace {

using Runtime = std::shared_ptr<const HookRuntime>;

// Every hook event carries the owner scope and run id of the run it fires in, both taken from the
// run metadata.
EventOwner owner_of(const graph::RunMetadata& metadata) { return EventOwner{metadata.owner_scope, metadata.run_id}; }

// Builds the payload shared by both tool phases; the after phase adds "result" to its own copy of
// it.
json tool_data(const model::ToolExecutionContext& context, const json& arguments) {
    return json{{"thread_id", context.thread_id}, {"node", context.node_name},     {"tool", context.tool_name},
                {"tool_call_id", context.tool_call_id}, {"step", context.step}, {"arguments", arguments}};
}

// Wraps one tool call: it fires BeforeToolExecution, calls the next interceptor, then fires
// AfterToolExecution with the result. An exception from fire propagates. When it comes from the
// before phase, next never runs; when it comes from the after phase, the tool's result is never
// returned.
asio::awaitable<std::string> tool_call(Runtime runtime, EventOwner owner, json arguments, model::ToolExecutionContext context,
                                       model::ToolCallInterceptors::Next next) {
    if (runtime->has_hooks(HookPhase::BeforeToolExecution)) {
        co_await runtime->fire(HookPhase::BeforeToolExecution,
                               runtime_event(HookPhase::BeforeToolExecution, owner, tool_data(context, arguments)), context);
    }
    // The after payload is built before next runs, because the arguments are moved into next and
    // are gone afterwards. It stays null when no after-hooks exist, and that null is what the
    // check below tests.
    json after;
    if (runtime->has_hooks(HookPhase::AfterToolExecution)) after = tool_data(context, arguments);
    std::string result = co_await next(std::move(arguments), context);
    if (!after.is_null()) {
        after["result"] = result;
        co_await runtime->fire(HookPhase::AfterToolExecution, runtime_event(HookPhase::AfterToolExecution, owner, std::move(after)),
                               std::move(context));
    }
    co_return result;
}

// Decides whether a run's error counts as a cancellation. A cancel token that has fired wins
// whatever the error is. Otherwise only a RunStopped whose reason is cancelled counts.
bool is_cancellation(const graph::RunConfig& config, std::exception_ptr error) {
    if (config.cancel_token && config.cancel_token->is_cancelled()) return true;
    try {
        std::rethrow_exception(error);
    } catch (const core::RunStopped& stop) {
        // A deadline or a spent budget is a failure of the run, not a cancellation.
        return stop.reason() == core::StopReason::cancelled;
    } catch (...) {
        // Any other exception type makes the run a failure, so run_ended fires RunFailed.
        return false;
    }
}

// Turns the graph's run lifecycle callbacks into hook phases. Each callback returns at once when
// its phase has no hooks, so no event data is built. Otherwise it fires synchronously through
// fire_here, so the engine waits for the hooks before going on.
class HookRunObserver final : public graph::RunObserver {
public:
    explicit HookRunObserver(Runtime runtime) : runtime_(std::move(runtime)) {}

    // The input goes out together with the resumed flag the engine passes in.
    void input_admitted(const graph::RunConfig& config, const graph::RunMetadata& metadata, bool resumed) const override {
        if (!runtime_->has_hooks(HookPhase::MessageAdmitted)) return;
        fire(HookPhase::MessageAdmitted, config, metadata,
             json{{"thread_id", config.thread_id}, {"input", config.input}, {"resumed", resumed}});
    }

    void checkpoint_published(const graph::RunMetadata& metadata, const checkpoint::Checkpoint& checkpoint) const override {
        if (!runtime_->has_hooks(HookPhase::CheckpointPublished)) return;
        // This callback has no RunConfig, so the context gets the thread id but no cancel token.
        // The checkpoint's interrupt phase goes out as its integer value.
        runtime_->fire_here(HookPhase::CheckpointPublished,
                            runtime_event(HookPhase::CheckpointPublished, owner_of(metadata),
                                          json{{"thread_id", checkpoint.thread_id},
                                               {"checkpoint_id", checkpoint.id},
                                               {"parent_id", checkpoint.parent_id},
                                               {"step", checkpoint.step},
                                               {"phase", static_cast<std::int32_t>(checkpoint.interrupt_phase)},
                                               {"next_nodes", checkpoint.next_nodes}}),
                            context_of(checkpoint.thread_id, nullptr));
    }

    void result_ready(const graph::RunConfig& config, const graph::RunMetadata& metadata,
                      const graph::RunResult& result) const override {
        if (!runtime_->has_hooks(HookPhase::BeforeTerminalPublication)) return;
        // An exception from a blocking hook leaves this callback and reaches the engine, unlike in
        // run_ended.
        fire(HookPhase::BeforeTerminalPublication, config, metadata,
             json{{"thread_id", config.thread_id},
                  {"interrupted", result.interrupted},
                  {"interrupt_node", result.interrupt_node},
                  {"checkpoint_id", result.checkpoint_id},
                  {"output", result.whole_output()}});
    }

    // Declared noexcept, so every exception from the hooks is swallowed here, and the run's own
    // error is the one its caller sees.
    void run_ended(const graph::RunConfig& config, const graph::RunMetadata& metadata,
                   std::exception_ptr error) const noexcept override {
        // The phase is chosen first because the has_hooks check depends on it. For example, a
        // RunStopped for a deadline, with no fired token, gives RunFailed.
        const HookPhase phase = is_cancellation(config, error) ? HookPhase::RunCancelled : HookPhase::RunFailed;
        if (!runtime_->has_hooks(phase)) return;
        try {
            fire(phase, config, metadata, json{{"thread_id", config.thread_id}, {"error", core::failure_summary(error)}});
        } catch (...) {
            // The run's own failure is what its caller sees; the hook's is in the journal.
        }
    }

private:
    // Copies the run's cancel token when a config is given, so that hook attempts can see the run
    // being cancelled.
    static model::ToolExecutionContext context_of(const std::string& thread_id, const graph::RunConfig* config) {
        model::ToolExecutionContext context;
        context.thread_id = thread_id;
        if (config != nullptr) context.cancel_token = config->cancel_token;
        return context;
    }

    // Shared by the callbacks that receive a RunConfig: it builds the event under the run's owner
    // and fires it synchronously.
    void fire(HookPhase phase, const graph::RunConfig& config, const graph::RunMetadata& metadata, json data) const {
        runtime_->fire_here(phase, runtime_event(phase, owner_of(metadata), std::move(data)), context_of(config.thread_id, &config));
    }

    Runtime runtime_;
};

// True when any listed phase has hooks. install_hooks uses it to register only the pieces that
// have work to do.
bool any_of(const HookRuntime& runtime, std::initializer_list<HookPhase> phases) {
    for (HookPhase phase : phases) {
        if (runtime.has_hooks(phase)) return true;
    }
    return false;
}

// The name under which set_hook_runtime installs and removes the engine-wide hooks. Passing a null
// runtime removes all three registrations under it.
constexpr const char* kEngineHookRuntime = "hook runtime";

}  // namespace

// The call interceptors fire the hooks as events of the run they act in: its
// owner scope and run id, a subgraph's nested run carrying its parent's.
void install_hooks(graph::GraphEngine& engine, const std::string& name, std::shared_ptr<const HookRuntime> runtime) {
    // Each of the three registrations is added only when its phases have hooks, and it is removed
    // otherwise. The outer lambda is called with each run's metadata and returns a per-call
    // interceptor bound to that run's owner.
    if (runtime && any_of(*runtime, {HookPhase::BeforeProviderRequest, HookPhase::AfterProviderResponse})) {
        engine.add_provider_call_interceptor(name, [runtime](const graph::RunMetadata& metadata) {
            return [runtime, owner = owner_of(metadata)](model::CompletionParams params, model::ChunkCallback sink,
                                                         model::ProviderCallInterceptors::Next next) {
                return around_provider_call(runtime, std::move(params), std::move(sink), std::move(next), owner);
            };
        });
    } else {
        // Reached when the runtime is null or has no provider phases.
        engine.remove_provider_call_interceptor(name);
    }
    if (runtime && any_of(*runtime, {HookPhase::BeforeToolExecution, HookPhase::AfterToolExecution})) {
        engine.add_tool_call_interceptor(name, [runtime](const graph::RunMetadata& metadata) {
            return [runtime, owner = owner_of(metadata)](json arguments, model::ToolExecutionContext context,
                                                         model::ToolCallInterceptors::Next next) {
                return tool_call(runtime, owner, std::move(arguments), std::move(context), std::move(next));
            };
        });
    } else {
        engine.remove_tool_call_interceptor(name);
    }
    // The runtime is moved into the observer only after the two interceptor lambdas above have
    // taken their own copies.
    if (runtime && any_of(*runtime, {HookPhase::MessageAdmitted, HookPhase::CheckpointPublished,
                                     HookPhase::BeforeTerminalPublication, HookPhase::RunFailed, HookPhase::RunCancelled})) {
        engine.add_run_observer(name, std::make_shared<const HookRunObserver>(std::move(runtime)));
    } else {
        engine.remove_run_observer(name);
    }
}

void set_hook_runtime(graph::GraphEngine& engine, std::shared_ptr<const HookRuntime> runtime) {
    install_hooks(engine, kEngineHookRuntime, std::move(runtime));
}

}  // namespace tovaline::hooks
