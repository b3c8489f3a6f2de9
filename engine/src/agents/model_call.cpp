/*
 * Builds and sends one model request for a node. ModelSettings::read takes the model,
 * instructions, temperature and max_tokens from a node's config, falling back to the node context,
 * and params merges them with the conversation into CompletionParams. call_model then checks the
 * run's token budget, passes the cancel token and an optional token-streaming callback, and sends
 * the request to the provider, to the run's interposition, or through its interceptors. On success
 * it adds the reply's usage to the run's accumulator and the caller's.
 */
#include "model_call.hpp"

#include <stdexcept>
#include <utility>

#include "tovaline/core/cancel_token.hpp"
#include "tovaline/core/compiler_false_reports.hpp"
#include "tovaline/core/message_text.hpp"
#include "tovaline/graph/graph_event.hpp"
#include "tovaline/graph/usage_accumulator.hpp"
#include "tovaline/model/call_interceptors.hpp"
#include "tovaline/model/provider_interposition.hpp"

namespace tovaline::agents {

namespace {

// Refuses the call once the run has used its budget, and tells whoever watches
// the budget token.
void check_budget(const graph::RunContext& ctx, const std::string& node_name) {
    // A budget of 0 means there is no budget, and without a usage accumulator there is nothing to
    // compare, so either case lets the call through.
    if (ctx.stop.model_token_budget == 0 || !ctx.services.usage) return;
    const auto used = static_cast<std::uint64_t>(ctx.services.usage->snapshot().total_tokens);
    // The call is refused once usage reaches the budget: with a budget of 1000 and 1000 tokens
    // used, this throws. The tokens of the call about to be made are not counted in advance.
    if (used < ctx.stop.model_token_budget) return;
    // The budget token is cancelled before the throw, so whoever holds that token learns of the
    // spent budget even if the exception is caught.
    if (ctx.stop.budget_cancel_token) ctx.stop.budget_cancel_token->cancel();
    throw std::runtime_error("model token budget exhausted: the run has used " + std::to_string(used) + " of its " +
                             std::to_string(ctx.stop.model_token_budget) + " tokens, so node " + core::quote(node_name) +
                             " made no further model call");
}

// The provider call at the end of an interceptor chain. Its arguments live in
// the coroutine's frame, so a provider that keeps a reference to them while
// it answers is safe.
asio::awaitable<model::ChatCompletion> ask_provider(model::Provider& provider, model::CompletionParams params, model::ChunkCallback on_chunk) {
    co_return co_await provider.invoke(params, std::move(on_chunk));
}

// Adds the call's usage to the run's total and the caller's.
model::ChatCompletion account(const graph::RunContext& ctx, model::ChatCompletion completion) {
    // Reached only after the provider has answered, so a failed call adds no usage. The caller's
    // accumulator is optional.
    ctx.services.usage->add(completion.usage);
    if (ctx.services.caller_usage) ctx.services.caller_usage->add(completion.usage);
    return completion;
}

}  // namespace

ModelSettings ModelSettings::read(const NodeConfig& config, const graph::NodeContext& context) {
    ModelSettings settings;
    // Config members win, and an absent or null member falls back to the context.
    settings.model = config.text("model").value_or(context.model);
    settings.instructions = config.text("instructions").value_or(context.instructions);
    if (auto temperature = config.number("temperature")) settings.temperature = static_cast<float>(*temperature);
    settings.max_tokens = config.int32("max_tokens");
    return settings;
}

model::CompletionParams ModelSettings::params(std::vector<model::ChatMessage> messages) const {
    model::CompletionParams params;
    params.model = model;
    // A conversation that already opens with a system message keeps it, and the instructions are
    // left out instead of becoming a second system message.
    if (!instructions.empty() && (messages.empty() || messages.front().role != "system")) {
        model::ChatMessage system;
        system.role = "system";
        system.content = instructions;
        params.messages.push_back(std::move(system));
    }
    for (auto& message : messages) params.messages.push_back(std::move(message));
    if (temperature) params.temperature = *temperature;
    if (max_tokens) params.max_tokens = *max_tokens;
    return params;
}

std::shared_ptr<model::Provider> required_provider(const NodeConfig& config, const graph::NodeContext& context) {
    if (!context.provider && !context.examine_only) config.fail("the node context has no provider");
    return context.provider;
}

TOVALINE_ASIO_FRAME_FALSE_REPORT_BEGIN
asio::awaitable<model::ChatCompletion> call_model(model::Provider& provider, model::CompletionParams params, const graph::NodeInput& input,
                                           const std::string& node_name) {
    const graph::RunContext& ctx = *input.ctx;
    check_budget(ctx, node_name);
    params.cancel_token = ctx.stop.cancel_token;
    model::ChunkCallback on_chunk;
    // Tokens stream only when a stream callback was given and the run's stream mode admits TOKENS;
    // otherwise on_chunk stays empty.
    if (input.stream_cb != nullptr &&
        admits(static_cast<graph::StreamMode>(ctx.identity.stream_mode), graph::StreamMode::TOKENS)) {
        on_chunk = [sink = input.stream_cb, node_name](const std::string& text) {
            (*sink)(graph::GraphEvent{graph::GraphEvent::Type::LLM_TOKEN, node_name, json{{"token", text}}});
        };
    }
    // Both held until the call is answered.
    const auto interceptors = ctx.services.extensions.get<model::ProviderCallInterceptors>();
    const auto interposition = ctx.services.extensions.get<model::ProviderInterposition>();
    const bool intercepted = interceptors && !interceptors->empty();
    if (!interposition && !intercepted) {
        co_return account(ctx, co_await provider.invoke(params, std::move(on_chunk)));
    }
    model::ProviderCallInterceptors::Call target;
    // An interposition answers in place of the provider, which is then never called. The site
    // names the run, thread, step, node and task. The reference capture holds because
    // interposition lives in this coroutine's frame until the reply is awaited.
    if (interposition) {
        target = [&interposition, site = model::ProviderCallSite{ctx.identity.run_id, ctx.identity.thread_id,
                                                                 ctx.identity.step, node_name, input.task_ordinal}](
                     model::CompletionParams request, model::ChunkCallback sink) {
            return interposition->answer(std::move(request), std::move(sink), site);
        };
    } else {
        target = [&provider](model::CompletionParams request, model::ChunkCallback sink) {
            return ask_provider(provider, std::move(request), std::move(sink));
        };
    }
    // The interceptors get target as the end of their chain. With only an interposition, target is
    // called directly.
    auto reply = intercepted ? interceptors->call(std::move(target), std::move(params), std::move(on_chunk))
                             : target(std::move(params), std::move(on_chunk));
    co_return account(ctx, co_await std::move(reply));
}
TOVALINE_ASIO_FRAME_FALSE_REPORT_END

}  // namespace tovaline::agents
