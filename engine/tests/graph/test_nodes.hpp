#pragma once
// Native node types for engine tests: a node whose behaviour is a C++ lambda.

#include <functional>
#include <memory>
#include <string>

#include "tovaline/graph/node_factory.hpp"

namespace tovaline::graph::test_nodes {

using NodeBody = std::function<NodeResult(const std::string& node_name, const NodeInput& input)>;

// It never waits: the engine runs it in place, as it runs native and Python nodes.
class LambdaNode : public InPlaceNode {
public:
    LambdaNode(std::string name, NodeBody body) : name_(std::move(name)), body_(std::move(body)) {}
    NodeResult run_in_place(NodeInput input) override { return body_(name_, input); }
    std::string get_name() override { return name_; }

private:
    std::string name_;
    NodeBody body_;
};

// Registers `type` so every node of it runs `body`.
inline void register_lambda_type(const std::string& type, NodeBody body) {
    NodeFactory::instance().register_type(type, [body](const std::string& name, const json&, const NodeContext&) {
        return std::make_unique<LambdaNode>(name, body);
    });
}

inline ChannelWrite write(std::string channel, json value) { return ChannelWrite{std::move(channel), std::move(value)}; }

}  // namespace tovaline::graph::test_nodes
