// Node types every engine has: "subgraph", a nested graph run as one node.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "run_loop.hpp"
#include "tovaline/core/message_text.hpp"
#include "tovaline/core/stack_room.hpp"
#include "tovaline/graph/errors.hpp"
#include "tovaline/graph/node_factory.hpp"
#include "tovaline/graph/validation.hpp"

namespace tovaline::graph {

namespace {

// Retrying a refusal for want of stack meets the same stack: a subgraph node
// retried at every level of a deep chain would multiply the tries.
class SubgraphTooDeep final : public core::NestedTooDeep, public NotRetryable {
public:
    using core::NestedTooDeep::NestedTooDeep;
};

// Runs its nested graph from the parent's values of the channels both graphs
// declare, and writes back (replacing them) the shared channels the nested run
// changed. Interrupts of the nested graph pause the parent at this node. With a
// checkpoint store the nested run keeps its checkpoints in a thread of its own
// inside the parent's, one per task of the node in a step (see
// nested_thread_id), so that resuming the parent continues the nested run where
// it paused instead of starting it again.
class SubgraphNode final : public GraphNode {
public:
    SubgraphNode(std::string name, CompiledGraph graph, std::int32_t max_steps)
        : name_(std::move(name)), graph_(std::move(graph)), max_steps_(max_steps) {}

    asio::awaitable<NodeResult> run(NodeInput input) override {
        // Nested runs recurse on the stack the parent runs on, a few KiB a level,
        // whatever calls them: checked here, where no binding sees them.
        if (core::stack_room() < core::kStackForNestedRun) {
            throw SubgraphTooDeep("subgraph " + core::quote(name_) + ": runs nested too deep for the stack left (less than " +
                                  std::to_string(core::kStackForNestedRun / 1024) +
                                  " KiB; subgraphs inside subgraphs, or nodes running engines, too many levels deep?)");
        }
        const RunContext& ctx = *input.ctx;
        RunConfig config;
        config.thread_id = nested_thread_id(ctx.identity.thread_id, name_, input.task_ordinal);
        config.max_steps = max_steps_;
        config.stream_mode = static_cast<StreamMode>(ctx.identity.stream_mode);
        config.cancel_token = ctx.stop.cancel_token;
        config.model_token_budget = ctx.stop.model_token_budget;
        config.input = json::object();
        RunMetadata metadata;
        metadata.deadline = ctx.stop.deadline;
        metadata.trace_id = ctx.identity.trace_id;
        metadata.run_id = ctx.identity.run_id;
        metadata.owner_scope = ctx.identity.owner_scope;
        metadata.budget_cancel_token = ctx.stop.budget_cancel_token;
        RunAttachments attachments;
        attachments.checkpoints = ctx.services.checkpoints;
        attachments.claim = ctx.services.claim;  // the nested run belongs to its parent's turn
        attachments.store = ctx.services.store;
        attachments.usage = ctx.services.usage;  // the parent's total counts the nested run's tokens
        attachments.extensions = ctx.services.extensions;
        attachments.node_interceptors = ctx.services.node_interceptors;
        attachments.owner = ctx.services.run.lock();
        // The parent's run token stops at the deadline they share: the nested run links to it.
        attachments.token_watches_deadline = true;
        config.usage = ctx.services.caller_usage;

        RunResult nested;
        if (ctx.resume.nested_checkpoint_id.empty()) {
            for (const auto& channel : graph_.channels->channels()) {
                const json& value = input.state->value(channel.name);
                if (input.state->channel_version(channel.name) > 0 || !value.is_null()) config.input[channel.name] = value;
            }
            nested = run_graph(graph_, std::move(config), metadata, input.stream_cb, std::move(attachments));
        } else {
            // The nested state is restored from its own checkpoint: the parent's
            // values were its input when it started and are not applied again.
            ResumePoint point{[&] { return paused_checkpoint(ctx, config.thread_id); }, ctx.resume.value.value_or(json())};
            nested = run_graph(graph_, config, metadata, input.stream_cb, std::move(attachments), &point);
        }
        if (nested.interrupted) {
            NodeInterrupt pause("subgraph " + core::quote(name_) + " paused at " +
                                core::quote(nested.interrupt_node), nested.interrupt_value);
            pause.nested_checkpoint_id = nested.checkpoint_id;
            throw pause;
        }
        nested.copy_lists_in();  // compared with the parent's values below
        if (nested.output[RUN_INFO_MEMBER]["max_steps_exhausted"].get<bool>()) {
            throw std::runtime_error("subgraph " + core::quote(name_) + " stopped after max_steps (" +
                                     std::to_string(max_steps_) +
                                     ") with work left");
        }
        const std::vector<std::string> declared = input.state->channel_names();
        NodeResult result;
        for (const auto& channel : graph_.channels->channels()) {
            if (std::find(declared.begin(), declared.end(), channel.name) == declared.end()) continue;
            const json& before = input.state->value(channel.name);
            const json& after = nested.output[channel.name];
            if (after != before) result.writes.push_back(ChannelWrite{channel.name, after, ChannelWrite::Mode::OVERWRITE});
        }
        co_return result;
    }

    std::string get_name() override { return name_; }

private:
    // The checkpoint the nested run paused at, which must belong to its thread.
    checkpoint::Checkpoint paused_checkpoint(const RunContext& ctx, const std::string& thread_id) const {
        std::optional<checkpoint::Checkpoint> checkpoint;
        if (ctx.services.checkpoints) checkpoint = ctx.services.checkpoints->load_by_id(ctx.resume.nested_checkpoint_id);
        if (!checkpoint || checkpoint->thread_id != thread_id) {
            throw std::runtime_error("subgraph " + core::quote(name_) + ": thread " + core::quote(thread_id) +
                                     " has no checkpoint " +
                                     core::quote(ctx.resume.nested_checkpoint_id) + " to resume its paused run from");
        }
        return std::move(*checkpoint);
    }

    std::string name_;
    CompiledGraph graph_;
    std::int32_t max_steps_;
};

json subgraph_config_schema() {
    return json{{"type", "object"},
                {"additionalProperties", false},
                {"required", json::array({"graph"})},
                {"properties",
                 {{"graph", {{"type", "object"}}}, {"max_steps", {{"type", "integer"}, {"minimum", 0}, {"maximum", 2147483647}}}}}};
}

}  // namespace

void register_builtin_node_types(NodeFactory& factory) {
    factory.register_type(
        "subgraph",
        [](const std::string& name, const json& config, const NodeContext& context) -> std::unique_ptr<GraphNode> {
            const std::string where = "subgraph node " + core::quote(name) + ": ";
            if (!config.is_object() || !config.contains("graph")) throw std::runtime_error(where + "config needs a \"graph\"");
            for (const auto& [key, value] : config.items()) {
                if (key != "graph" && key != "max_steps") throw std::runtime_error(where + "unknown config member " +
                                                                                   core::quote(key));
            }
            std::int32_t max_steps = 50;
            if (config.contains("max_steps")) {
                const json& steps = config["max_steps"];
                if (!steps.is_number_integer() || steps.get<std::int64_t>() < 0 || steps.get<std::int64_t>() > INT32_MAX) {
                    throw std::runtime_error(where + "max_steps must be a non-negative integer");
                }
                max_steps = steps.get<std::int32_t>();
            }
            CompiledGraph graph;
            try {
                graph = GraphCompiler::compile(config["graph"], context);
            } catch (const core::NestedTooDeep& e) {
                throw core::NestedTooDeep(where + e.what());  // still a RecursionError in Python
            } catch (const std::runtime_error& e) {
                throw std::runtime_error(where + e.what());
            }
            const ValidationReport report = GraphValidator::validate(graph);
            if (report.has_errors()) throw std::runtime_error(where + "the nested graph has errors:\n" + report.summary());
            return std::make_unique<SubgraphNode>(name, std::move(graph), max_steps);
        },
        NodeTypeInfo{subgraph_config_schema(), json()});
}

}  // namespace tovaline::graph
