// The hooks around a model call. Their data names the request itself; the
// owner scope and run id are those the caller gives (a node's: its run's).
#include "tovaline/hooks/provider_hooks.hpp"

#include "tovaline/model/messages.hpp"

namespace tovaline::hooks {

namespace {

// The request payload holds the model, every message as JSON, and only the names of the tools.
json request_data(const model::CompletionParams& params) {
    json messages = json::array();
    for (const auto& message : params.messages) messages.push_back(model::message_to_json(message));
    json tools = json::array();
    for (const auto& tool : params.tools) tools.push_back(tool.name);
    return json{{"model", params.model}, {"messages", std::move(messages)}, {"tools", std::move(tools)}};
}

// The model is passed in separately because the params have been moved into the call by then.
json response_data(const std::string& model, const model::ChatCompletion& completion) {
    return json{{"model", model},
                {"message", model::message_to_json(completion.message)},
                {"stop_reason", completion.stop_reason},
                {"usage",
                 {{"prompt_tokens", completion.usage.prompt_tokens},
                  {"completion_tokens", completion.usage.completion_tokens},
                  {"total_tokens", completion.usage.total_tokens}}}};
}

}  // namespace

// Fires BeforeProviderRequest, runs the call, then fires AfterProviderResponse with the
// completion. An exception from a before-hook propagates, so the call never runs. Streamed chunks
// go straight to the sink, and hooks see only the finished completion.
asio::awaitable<model::ChatCompletion> around_provider_call(std::shared_ptr<const HookRuntime> runtime,
                                                            model::CompletionParams params, model::ChunkCallback sink,
                                                            model::ProviderCallInterceptors::Call call,
                                                            ProviderCallOwner owner) {
    // The hook context carries only the request's cancel token; it has no thread id.
    model::ToolExecutionContext context;
    context.cancel_token = params.cancel_token;
    if (runtime->has_hooks(HookPhase::BeforeProviderRequest)) {
        co_await runtime->fire(HookPhase::BeforeProviderRequest, runtime_event(HookPhase::BeforeProviderRequest, owner, request_data(params)),
                               context);
    }
    // Copied because params is moved into the call on the next line.
    const std::string model = params.model;
    model::ChatCompletion completion = co_await call(std::move(params), std::move(sink));
    if (runtime->has_hooks(HookPhase::AfterProviderResponse)) {
        co_await runtime->fire(HookPhase::AfterProviderResponse,
                               runtime_event(HookPhase::AfterProviderResponse, owner, response_data(model, completion)), std::move(context));
    }
    co_return completion;
}

}  // namespace tovaline::hooks
