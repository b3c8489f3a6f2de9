#pragma once
// What the built-in model nodes share: their model settings, the token budget
// check, the provider call (streaming tokens when the run streams them) and the
// usage accounting.

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "node_config.hpp"
#include "tovaline/graph/node_context.hpp"
#include "tovaline/graph/run_context.hpp"
#include "tovaline/model/chat.hpp"
#include "tovaline/model/provider.hpp"

namespace tovaline::agents {

// The config members "model", "instructions", "temperature" and "max_tokens",
// defaulting to the node context's model and instructions.
struct ModelSettings {
    std::string model;
    std::string instructions;
    std::optional<float> temperature;
    std::optional<std::int32_t> max_tokens;

    static ModelSettings read(const NodeConfig& config, const graph::NodeContext& context);
    // Parameters for `messages`, with the instructions as a leading system message.
    model::CompletionParams params(std::vector<model::ChatMessage> messages) const;
};

// The context's provider; std::runtime_error naming the node when it has none.
std::shared_ptr<model::Provider> required_provider(const NodeConfig& config, const graph::NodeContext& context);

// Calls the provider for one node of a run: refuses when the run's token budget
// is spent, streams LLM_TOKEN events when the run streams tokens, and adds the
// reply's usage to the run's total and the caller's accumulator.
asio::awaitable<model::ChatCompletion> call_model(model::Provider& provider, model::CompletionParams params, const graph::NodeInput& input,
                                           const std::string& node_name);

}  // namespace tovaline::agents
