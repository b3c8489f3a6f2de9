// Test-only native node type: lets tests and benchmarks measure the engine
// without any Python in the node itself.
#include <pybind11/pybind11.h>

#include "tovaline/graph/node_factory.hpp"

namespace py = pybind11;
using namespace tovaline;

namespace {

// Adds one to the channel named by config["channel"] (a missing value counts as 0).
class IncrementNode final : public graph::InPlaceNode {
public:
    IncrementNode(std::string name, std::string channel) : name_(std::move(name)), channel_(std::move(channel)) {}

    graph::NodeResult run_in_place(graph::NodeInput input) override {
        const json& current = input.state->value(channel_);
        graph::NodeResult result;
        result.writes.push_back(graph::ChannelWrite{channel_, current.is_number() ? current.get<std::int64_t>() + 1 : 1});
        return result;
    }
    std::string get_name() override { return name_; }

private:
    std::string name_;
    std::string channel_;
};

}  // namespace

void bind_graph_testing(py::module_& m) {
    // Takes the module's NodeFactory.instance(): this test module links its own
    // copy of the engine, so its own singleton is not the one the module compiles with.
    m.def("register_native_increment_type", [](graph::NodeFactory& factory, const std::string& type) {
        factory.register_type(
            type, [](const std::string& name, const json& config, const graph::NodeContext&) {
                const json& channel = member(config, "channel");
                return std::make_unique<IncrementNode>(name, channel.is_string() ? channel.get<std::string>() : "n");
            });
    });
}
