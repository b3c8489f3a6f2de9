// The hook points on the graph core's seams. An event's data is built only when
// some definition fires at its phase.
#include "tovaline/hooks/hook_points.hpp"

#include <stdexcept>


#include "tovaline/core/cancelled_exception.hpp"
#include "tovaline/core/message_text.hpp"
#include "tovaline/graph/run_observer.hpp"
#include "tovaline/model/call_interceptors.hpp"
#include "tovaline/hooks/provider_hooks.hpp"

namespace tovaline::hooks {

namespace {

using Runtime = std::shared_ptr<const HookRuntime>;

EventOwner owner_of(const graph::RunMetadata& metadata) { return EventOwner{metadata.owner_scope, metadata.run_id}; }

json tool_data(const model::ToolExecutionContext& context, const json& arguments) {
    return json{{"thread_id", context.thread_id}, {"node", context.node_name},     {"tool", context.tool_name},
                {"tool_call_id", context.tool_call_id}, {"step", context.step}, {"arguments", arguments}};
}

asio::awaitable<std::string> tool_call(Runtime runtime, EventOwner owner, json arguments, model::ToolExecutionContext context,
                                       model::ToolCallInterceptors::Next next) {
    if (runtime->has_hooks(HookPhase::BeforeToolExecution)) {
        co_await runtime->fire(HookPhase::BeforeToolExecution,
                               runtime_event(HookPhase::BeforeToolExecution, owner, tool_data(context, arguments)), context);
    }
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

// Lends each run interceptors that fire the hooks around its model and tool
// calls as events of that run: its owner scope and run id, a subgraph's nested
// run carrying its parent's.
class HookRunBinding final : public graph::RunBinding {
public:
    HookRunBinding(Runtime runtime, bool provider_calls, bool tool_calls,
                   std::weak_ptr<const model::ProviderInterposition> fires_model_hooks)
        : runtime_(std::move(runtime)),
          provider_calls_(provider_calls),
          tool_calls_(tool_calls),
          fires_model_hooks_(std::move(fires_model_hooks)) {}

    void bind(const graph::RunMetadata& metadata, graph::RunExtensions& extensions) const override {
        std::shared_ptr<const model::ProviderCallInterceptors> provider_chain;
        std::shared_ptr<const model::ToolCallInterceptors> tool_chain;
        if (provider_calls_ && !answered_by_hook_firing_interposition(extensions)) {
            auto chain = std::make_shared<model::ProviderCallInterceptors>();
            chain->add([runtime = runtime_, owner = owner_of(metadata)](model::CompletionParams params, model::ChunkCallback sink,
                                                                       model::ProviderCallInterceptors::Next next) {
                return around_provider_call(runtime, std::move(params), std::move(sink), std::move(next), owner);
            });
            provider_chain = std::move(chain);
        }
        if (tool_calls_) {
            auto chain = std::make_shared<model::ToolCallInterceptors>();
            chain->add([runtime = runtime_, owner = owner_of(metadata)](json arguments, model::ToolExecutionContext context,
                                                                       model::ToolCallInterceptors::Next next) {
                return tool_call(runtime, owner, std::move(arguments), std::move(context), std::move(next));
            });
            tool_chain = std::move(chain);
        }
        // What the engine lent before is replaced, run by run.
        extensions.set<model::ProviderCallInterceptors>(std::move(provider_chain));
        extensions.set<model::ToolCallInterceptors>(std::move(tool_chain));
    }

private:
    bool answered_by_hook_firing_interposition(const graph::RunExtensions& extensions) const {
        const auto answering = extensions.get<model::ProviderInterposition>();
        return answering != nullptr && answering == fires_model_hooks_.lock();
    }

    Runtime runtime_;
    bool provider_calls_;
    bool tool_calls_;
    std::weak_ptr<const model::ProviderInterposition> fires_model_hooks_;
};

bool is_cancellation(const graph::RunConfig& config, std::exception_ptr error) {
    if (config.cancel_token && config.cancel_token->is_cancelled()) return true;
    try {
        std::rethrow_exception(error);
    } catch (const core::RunStopped& stop) {
        // A deadline or a spent budget is a failure of the run, not a cancellation.
        return stop.reason() == core::StopReason::cancelled;
    } catch (...) {
        return false;
    }
}

class HookRunObserver final : public graph::RunObserver {
public:
    explicit HookRunObserver(Runtime runtime) : runtime_(std::move(runtime)) {}

    void input_admitted(const graph::RunConfig& config, const graph::RunMetadata& metadata, bool resumed) const override {
        if (!runtime_->has_hooks(HookPhase::MessageAdmitted)) return;
        fire(HookPhase::MessageAdmitted, config, metadata,
             json{{"thread_id", config.thread_id}, {"input", config.input}, {"resumed", resumed}});
    }

    void checkpoint_published(const graph::RunMetadata& metadata, const checkpoint::Checkpoint& checkpoint) const override {
        if (!runtime_->has_hooks(HookPhase::CheckpointPublished)) return;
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
        fire(HookPhase::BeforeTerminalPublication, config, metadata,
             json{{"thread_id", config.thread_id},
                  {"interrupted", result.interrupted},
                  {"interrupt_node", result.interrupt_node},
                  {"checkpoint_id", result.checkpoint_id},
                  {"output", result.output}});
    }

    void run_ended(const graph::RunConfig& config, const graph::RunMetadata& metadata,
                   std::exception_ptr error) const noexcept override {
        const HookPhase phase = is_cancellation(config, error) ? HookPhase::RunCancelled : HookPhase::RunFailed;
        if (!runtime_->has_hooks(phase)) return;
        try {
            fire(phase, config, metadata, json{{"thread_id", config.thread_id}, {"error", core::failure_summary(error)}});
        } catch (...) {
            // The run's own failure is what its caller sees; the hook's is in the journal.
        }
    }

private:
    static model::ToolExecutionContext context_of(const std::string& thread_id, const graph::RunConfig* config) {
        model::ToolExecutionContext context;
        context.thread_id = thread_id;
        if (config != nullptr) context.cancel_token = config->cancel_token;
        return context;
    }

    void fire(HookPhase phase, const graph::RunConfig& config, const graph::RunMetadata& metadata, json data) const {
        runtime_->fire_here(phase, runtime_event(phase, owner_of(metadata), std::move(data)), context_of(config.thread_id, &config));
    }

    Runtime runtime_;
};

bool any_of(const HookRuntime& runtime, std::initializer_list<HookPhase> phases) {
    for (HookPhase phase : phases) {
        if (runtime.has_hooks(phase)) return true;
    }
    return false;
}

}  // namespace

void set_hook_runtime(graph::GraphEngine& engine, std::shared_ptr<const HookRuntime> runtime,
                      const std::shared_ptr<const model::ProviderInterposition>& fires_model_hooks) {
    if (!runtime) {
        const auto interposition = engine.extension<model::ProviderInterposition>();
        if (interposition && interposition->requires_hooks()) {
            throw std::invalid_argument(
                "set_hook_runtime: a strict profile is attached to this engine and needs its hook runtime; "
                "None would let its tools run unhooked");
        }
    }
    std::shared_ptr<const graph::RunBinding> binding;
    std::shared_ptr<const graph::RunObserver> observer;
    if (runtime) {
        const bool provider_calls = any_of(*runtime, {HookPhase::BeforeProviderRequest, HookPhase::AfterProviderResponse});
        const bool tool_calls = any_of(*runtime, {HookPhase::BeforeToolExecution, HookPhase::AfterToolExecution});
        if (provider_calls || tool_calls)
            binding = std::make_shared<const HookRunBinding>(runtime, provider_calls, tool_calls, fires_model_hooks);
        if (any_of(*runtime, {HookPhase::MessageAdmitted, HookPhase::CheckpointPublished, HookPhase::BeforeTerminalPublication,
                              HookPhase::RunFailed, HookPhase::RunCancelled})) {
            observer = std::make_shared<const HookRunObserver>(runtime);
        }
    }
    engine.set_extension<model::ProviderCallInterceptors>(nullptr);
    engine.set_extension<model::ToolCallInterceptors>(nullptr);
    engine.set_extension<graph::RunBinding>(std::move(binding));
    engine.set_extension<graph::RunObserver>(std::move(observer));
}

}  // namespace tovaline::hooks
