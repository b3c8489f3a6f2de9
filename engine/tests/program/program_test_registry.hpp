/*
 * Shared fixtures for the program tests. held() is one flag shared by the whole process, PassNode
 * acts on its config, and test_snapshot_builder registers the callables with the graph engine's
 * global registries while adding manifests for the same names to a builder.
 */
#pragma once
// A registry snapshot for the compiler, catalog and runtime tests: the node
// type "compiler_test_pass" (config {"add": n} writes n to "total"; {"ask":
// true} pauses once per thread, then writes its resume value; {"hold": true}
// waits while held() is set), the reducer
// "compiler_test_sum" and the condition "compiler_test_route" (always "done"),
// registered with the graph engine under the same names.

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "tovaline/graph/errors.hpp"
#include "tovaline/graph/node_factory.hpp"
#include "tovaline/graph/run_context.hpp"
#include "tovaline/graph/registries.hpp"
#include "tovaline/program/registry_snapshot.hpp"

namespace tovaline::program::test_support {

// The flag is a function-local static in an inline function, so every file that includes this
// header shares one flag. It is atomic because runtime threads read it while the test thread sets
// it.
inline std::atomic<bool>& held() {
    static std::atomic<bool> value{false};
    return value;
}

class PassNode final : public graph::GraphNode {
public:
    PassNode(std::string name, json config) : name_(std::move(name)), config_(std::move(config)) {}
    // The steps run in order: hold, then ask, then add. A config with both "ask" and "add" follows
    // "ask". A non-object config writes nothing.
    asio::awaitable<graph::NodeResult> run(graph::NodeInput input) override {
        graph::NodeResult result;
        if (config_.is_object() && config_.value("hold", false))
            while (held()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (config_.is_object() && config_.value("ask", false)) {
            // With no resume value, the node interrupts and names itself in the payload. Once
            // resumed, it writes the resume value to "total" as given.
            if (!input.ctx->resume_value) throw graph::NodeInterrupt("how much?", json{{"node", name_}});
            result.writes.push_back({"total", *input.ctx->resume_value});
        } else if (config_.is_object() && config_.contains("add")) {
            result.writes.push_back({"total", config_["add"]});
        }
        co_return result;
    }
    std::string get_name() override { return name_; }

private:
    std::string name_;
    json config_;
};

// The manifest has version "1.0.0" and digest "impl". The capabilities are passed through
// unchanged, which lets the runtime tests give the node capabilities the policy must allow.
inline ExecutableManifest test_manifest(ExecutableKind kind, std::string name, std::vector<std::string> capabilities = {}) {
    ExecutableManifest m;
    m.kind = kind;
    m.name = std::move(name);
    m.semantic_version = "1.0.0";
    m.implementation_digest = "impl";
    m.origin = "test";
    m.capabilities = std::move(capabilities);
    return m;
}

inline graph::NodeFactoryFn pass_node_factory() {
    return [](const std::string& name, const json& config, const graph::NodeContext&) {
        return std::make_unique<PassNode>(name, config);
    };
}

inline RegistrySnapshotBuilder test_snapshot_builder(std::vector<std::string> node_capabilities = {}) {
    graph::NodeFactoryFn factory = pass_node_factory();
    // A non-number current value counts as 0, so the first write starts from 0. The incoming value
    // must be an integer. For example, a=2 and b=3 give 5.
    graph::ReducerFn sum = [](const json& a, const json& b) {
        return json((a.is_number() ? a.get<int>() : 0) + b.get<int>());
    };
    // Returns "done" whatever the state holds.
    graph::ConditionFn route = [](const graph::GraphState&) { return std::string("done"); };
    // The global registrations happen again on every call to the builder, under the same three
    // names.
    graph::NodeFactory::instance().register_type("compiler_test_pass", factory);
    graph::ReducerRegistry::instance().register_reducer("compiler_test_sum", sum);
    graph::ConditionRegistry::instance().register_condition("compiler_test_route", route);
    RegistrySnapshotBuilder builder;
    builder
        .add_node(test_manifest(ExecutableKind::Node, "compiler_test_pass", std::move(node_capabilities)), factory,
                  json{{"type", "object"}}, json::object(), {})
        .add_reducer(test_manifest(ExecutableKind::Reducer, "compiler_test_sum"), sum)
        .add_condition(test_manifest(ExecutableKind::Condition, "compiler_test_route"), route, std::nullopt);
    // The builder is returned unbuilt, so a caller can add more before build;
    // RefusesAGuaranteeStrongerThanTheExecutablesGive adds an unmanaged node this way.
    return builder;
}

inline RegistrySnapshot test_snapshot(std::vector<std::string> node_capabilities = {}) {
    return test_snapshot_builder(std::move(node_capabilities)).build();
}

}  // namespace tovaline::program::test_support
