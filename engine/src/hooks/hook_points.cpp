// The hook points on the graph core's seams. An event's data is built only when
// some definition fires at its phase.
#include "tovaline/hooks/hook_points.hpp"

#include "tovaline/core/cancelled_exception.hpp"
#include "tovaline/core/message_text.hpp"
#include "tovaline/graph/run_observer.hpp"
#include "tovaline/model/call_interceptors.hpp"
#include "tovaline/hooks/provider_hooks.hpp"

namespace tovaline::hooks {

namespace {

using Runtime = std::shared_ptr<const HookRuntime>;

RuntimeEvent event_of(HookPhase phase, json data, const graph::RunMetadata* metadata = nullptr) {
    RuntimeEvent event{std::string(event_type(phase)), {}, {}, std::move(data)};
    if (metadata != nullptr) {
        event.owner_scope = metadata->owner_scope;
        event.run_id = metadata->run_id;
    }
    return event;
}

json tool_data(const model::ToolExecutionContext& context, const json& arguments) {
    return json{{"thread_id", context.thread_id}, {"node", context.node_name},     {"tool", context.tool_name},
                {"tool_call_id", context.tool_call_id}, {"step", context.step}, {"arguments", arguments}};
}

asio::awaitable<std::string> tool_call(Runtime runtime, json arguments, model::ToolExecutionContext context,
                                       model::ToolCallInterceptors::Next next) {
    if (runtime->has_hooks(HookPhase::BeforeToolExecution)) {
        co_await runtime->fire(HookPhase::BeforeToolExecution, event_of(HookPhase::BeforeToolExecution, tool_data(context, arguments)),
                               context);
    }
    json after;
    if (runtime->has_hooks(HookPhase::AfterToolExecution)) after = tool_data(context, arguments);
    std::string result = co_await next(std::move(arguments), context);
    if (!after.is_null()) {
        after["result"] = result;
        co_await runtime->fire(HookPhase::AfterToolExecution, event_of(HookPhase::AfterToolExecution, std::move(after)),
                               std::move(context));
    }
    co_return result;
}

bool is_cancellation(const graph::RunConfig& config, std::exception_ptr error) {
    if (config.cancel_token && config.cancel_token->is_cancelled()) return true;
    try {
        std::rethrow_exception(error);
    } catch (const core::CancelledException&) {
        return true;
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
                            event_of(HookPhase::CheckpointPublished,
                                     json{{"thread_id", checkpoint.thread_id},
                                          {"checkpoint_id", checkpoint.id},
                                          {"parent_id", checkpoint.parent_id},
                                          {"step", checkpoint.step},
                                          {"phase", static_cast<std::int32_t>(checkpoint.interrupt_phase)},
                                          {"next_nodes", checkpoint.next_nodes}},
                                     &metadata),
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
        runtime_->fire_here(phase, event_of(phase, std::move(data), &metadata), context_of(config.thread_id, &config));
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

void set_hook_runtime(graph::GraphEngine& engine, std::shared_ptr<const HookRuntime> runtime, ModelCallHooks model_calls) {
    std::shared_ptr<const model::ProviderCallInterceptors> provider_calls;
    std::shared_ptr<const model::ToolCallInterceptors> tool_calls;
    std::shared_ptr<const graph::RunObserver> observer;
    if (runtime && model_calls == ModelCallHooks::Fire &&
        any_of(*runtime, {HookPhase::BeforeProviderRequest, HookPhase::AfterProviderResponse})) {
        auto chain = std::make_shared<model::ProviderCallInterceptors>();
        chain->add([runtime](model::CompletionParams params, model::ChunkCallback sink, model::ProviderCallInterceptors::Next next) {
            return around_provider_call(runtime, std::move(params), std::move(sink), std::move(next));
        });
        provider_calls = std::move(chain);
    }
    if (runtime && any_of(*runtime, {HookPhase::BeforeToolExecution, HookPhase::AfterToolExecution})) {
        auto chain = std::make_shared<model::ToolCallInterceptors>();
        chain->add([runtime](json arguments, model::ToolExecutionContext context, model::ToolCallInterceptors::Next next) {
            return tool_call(runtime, std::move(arguments), std::move(context), std::move(next));
        });
        tool_calls = std::move(chain);
    }
    if (runtime && any_of(*runtime, {HookPhase::MessageAdmitted, HookPhase::CheckpointPublished,
                                     HookPhase::BeforeTerminalPublication, HookPhase::RunFailed, HookPhase::RunCancelled})) {
        observer = std::make_shared<const HookRunObserver>(runtime);
    }
    engine.set_extension<model::ProviderCallInterceptors>(std::move(provider_calls));
    engine.set_extension<model::ToolCallInterceptors>(std::move(tool_calls));
    engine.set_extension<graph::RunObserver>(std::move(observer));
}

}  // namespace tovaline::hooks
