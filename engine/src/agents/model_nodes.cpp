// The built-in model nodes: "llm_call" answers the conversation (possibly with
// tool calls), "intent_classifier" names the conversation's intent with one of
// its labels. See docs/dsl.md.
#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "agent_nodes.hpp"
#include "model_call.hpp"
#include "tovaline/core/ascii_case.hpp"
#include "tovaline/model/messages.hpp"
#include "tovaline/core/message_text.hpp"
#include "tovaline/model/tool.hpp"

namespace tovaline::agents {

namespace {

// Answers the conversation with one model call, offering the tool definitions gathered at
// construction, and writes the model's message to the messages channel.
class LLMCallNode final : public graph::GraphNode {
public:
    LLMCallNode(std::string name, std::shared_ptr<model::Provider> provider, ModelSettings settings, std::vector<model::ChatTool> tools)
        : name_(std::move(name)), provider_(std::move(provider)), settings_(std::move(settings)), tools_(std::move(tools)) {}

    // A reply whose role the provider left empty is recorded as "assistant". The single message is
    // written as a one-element array in REDUCE mode.
    asio::awaitable<graph::NodeResult> run(graph::NodeInput input) override {
        model::CompletionParams params = settings_.params(input.state->get_messages());
        params.tools = tools_;
        model::ChatCompletion completion = co_await call_model(*provider_, std::move(params), input, name_);
        if (completion.message.role.empty()) completion.message.role = "assistant";
        graph::NodeResult result;
        result.writes.push_back(
            graph::ChannelWrite{model::MESSAGES_CHANNEL, json::array({model::message_to_json(completion.message)}), graph::ChannelWrite::Mode::REDUCE});
        co_return result;
    }

    std::string get_name() override { return name_; }

private:
    std::string name_;
    std::shared_ptr<model::Provider> provider_;
    ModelSettings settings_;
    // Copied from the context's tools when the node was built; empty when the config sets "tools"
    // to false.
    std::vector<model::ChatTool> tools_;
};


// The answer with blanks, quotes and a final full stop taken off.
std::string bare_answer(const std::string& answer) {
    // Any run of these characters is removed from both ends, so more than one trailing full stop
    // goes. For example, "  'Billing'.\n" becomes Billing.
    const char* strip = " \t\r\n\"'`.";
    const auto first = answer.find_first_not_of(strip);
    // An answer made only of stripped characters gives an empty string.
    if (first == std::string::npos) return {};
    return answer.substr(first, answer.find_last_not_of(strip) - first + 1);
}

// Asks the model for one of a fixed set of labels and writes the chosen label to its channel in
// OVERWRITE mode.
class IntentClassifierNode final : public graph::GraphNode {
public:
    IntentClassifierNode(std::string name, std::shared_ptr<model::Provider> provider, ModelSettings settings,
                         std::vector<std::string> labels, std::string channel)
        : name_(std::move(name)), provider_(std::move(provider)), settings_(std::move(settings)),
          labels_(std::move(labels)), channel_(std::move(channel)) {
        // For labels billing and support, the list is "billing, support". It goes into the prompt
        // and is kept for error messages.
        std::string list;
        for (const auto& label : labels_) list += (list.empty() ? "" : ", ") + label;
        label_list_ = list;
        std::string prompt = "Classify the intent of the conversation. Answer with exactly one of these labels and "
                             "nothing else: " + list + ".";
        // The prompt follows any configured or inherited instructions after a blank line, so those
        // instructions still reach the model.
        settings_.instructions = settings_.instructions.empty() ? prompt : settings_.instructions + "\n\n" + prompt;
    }

    asio::awaitable<graph::NodeResult> run(graph::NodeInput input) override {
        // No tools are attached, so the model can only answer in text.
        model::CompletionParams params = settings_.params(input.state->get_messages());
        model::ChatCompletion completion = co_await call_model(*provider_, std::move(params), input, name_);
        graph::NodeResult result;
        result.writes.push_back(graph::ChannelWrite{channel_, label_for(completion.message.content), graph::ChannelWrite::Mode::OVERWRITE});
        co_return result;
    }

    std::string get_name() override { return name_; }

private:
    // The label the answer names: equal to it (ignoring case, blanks, quotes and
    // a full stop), else the only label the answer contains.
    std::string label_for(const std::string& answer) const {
        // An exact match is tried first, so a label contained in another still wins. With labels
        // bill and billing, the answer "Billing." gives billing instead of an ambiguity.
        const std::string bare = core::ascii_lowercase(bare_answer(answer));
        for (const auto& label : labels_) {
            if (core::ascii_lowercase(label) == bare) return label;
        }
        std::vector<const std::string*> named;
        for (const auto& label : labels_) {
            if (bare.find(core::ascii_lowercase(label)) != std::string::npos) named.push_back(&label);
        }
        // A substring match counts only when exactly one label matches. "billing or support" names
        // two labels and throws, while "it's about billing" gives billing. The error quotes the
        // stripped answer with its case kept.
        if (named.size() == 1) return *named.front();
        throw std::runtime_error("intent_classifier node " + core::quote(name_) + ": the model answered " +
                                 core::quote(bare_answer(answer)) +
                                 ", which names none of its labels (" + label_list_ + ") unambiguously");
    }

    std::string name_;
    std::shared_ptr<model::Provider> provider_;
    ModelSettings settings_;
    std::vector<std::string> labels_;
    std::string channel_;
    std::string label_list_;
};

// These are the members both node types share. max_tokens is bounded to the same 32-bit range that
// NodeConfig::int32 enforces when reading.
json model_members_schema() {
    return json{{"model", {{"type", "string"}}},
                {"instructions", {{"type", "string"}}},
                {"temperature", {{"type", "number"}}},
                {"max_tokens", {{"type", "integer"}, {"minimum", INT32_MIN}, {"maximum", INT32_MAX}}}};
}

}  // namespace

void register_model_nodes(graph::NodeFactory& factory) {
    json llm_properties = model_members_schema();
    // Tools is listed only for llm_call, matching its allowed list below.
    llm_properties["tools"] = {{"type", "boolean"}};
    factory.register_type(
        "llm_call",
        [](const std::string& name, const json& config, const graph::NodeContext& context) -> std::unique_ptr<graph::GraphNode> {
            // The allowed names match the schema's properties, so every member the schema accepts
            // is also read.
            const NodeConfig cfg(config, "llm_call node " + core::quote(name),
                                 {"model", "instructions", "temperature", "max_tokens", "tools"});
            std::vector<model::ChatTool> tools;
            // Tools are offered by default. Only an explicit false leaves the node without them.
            if (cfg.flag("tools").value_or(true)) {
                for (model::Tool* tool : context.tools) tools.push_back(tool->get_definition());
            }
            return std::make_unique<LLMCallNode>(name, required_provider(cfg, context), ModelSettings::read(cfg, context),
                                                 std::move(tools));
        },
        graph::NodeTypeInfo{NodeConfig::schema(std::move(llm_properties)), json()});

    json classifier_properties = model_members_schema();
    // The schema mirrors what NodeConfig::labels checks: at least one distinct, non-empty string.
    classifier_properties["labels"] = {
        {"type", "array"}, {"items", {{"type", "string"}, {"minLength", 1}}}, {"minItems", 1}, {"uniqueItems", true}};
    classifier_properties["channel"] = {{"type", "string"}};
    factory.register_type(
        "intent_classifier",
        [](const std::string& name, const json& config, const graph::NodeContext& context) -> std::unique_ptr<graph::GraphNode> {
            const NodeConfig cfg(config, "intent_classifier node " + core::quote(name),
                                 {"model", "instructions", "temperature", "max_tokens", "labels", "channel"});
            auto labels = cfg.labels("labels");
            // A missing or null labels member fails here, naming the node.
            if (!labels) cfg.fail("config needs \"labels\"");
            // Without a channel member, the label goes to the "route" channel.
            return std::make_unique<IntentClassifierNode>(name, required_provider(cfg, context),
                                                          ModelSettings::read(cfg, context), std::move(*labels),
                                                          cfg.text("channel").value_or("route"));
        },
        graph::NodeTypeInfo{NodeConfig::schema(std::move(classifier_properties), {"labels"}), json()});
}

}  // namespace tovaline::agents
