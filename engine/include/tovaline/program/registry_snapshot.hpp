#pragma once
// The sealed registry of executables (graph node types, channel reducers,
// branch conditions) that programs are compiled and admitted against. Each
// entry carries its manifest and the callable that runs it; the snapshot's
// fingerprint is the hash of its canonical text, which holds every manifest,
// so any change of what it seals changes the fingerprint. Copies of a snapshot
// share one immutable state, callables included.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovaline/core/json.hpp"
#include "tovaline/graph/node_factory.hpp"
#include "tovaline/graph/registries.hpp"
#include "tovaline/program/enumerations.hpp"

namespace tovaline::program {

// Which executable, in which version and implementation.
struct ExecutableIdentity {
    ExecutableKind kind = ExecutableKind::Node;
    std::string name;
    std::string semantic_version;
    std::string implementation_digest;
};

struct ExecutableManifest {
    ExecutableKind kind = ExecutableKind::Node;
    std::string name;
    std::string semantic_version;       // MAJOR.MINOR.PATCH, optionally -prerelease and +build
    std::string implementation_digest;  // names the implementation; any text without control characters
    std::uint64_t timeout_ms = 0;       // the longest one call may take; 0 sets no limit of its own
    std::string origin;                 // who registered it
    std::vector<std::string> capabilities;  // what it needs, as given
    std::vector<std::string> effects;       // what it does outside the run, as given
    std::vector<ExecutableIdentity> identities;  // executables it always uses
    ExecutionGuarantee execution_guarantee = ExecutionGuarantee::Strict;
};

// The executables a node of a given configuration uses besides itself (a
// node that runs a nested graph, say); an empty resolver means none.
using IdentityResolver = std::function<std::vector<ExecutableIdentity>(const json& config)>;

struct RegisteredNode {
    ExecutableManifest manifest;
    graph::NodeFactoryFn factory;
    json config_schema;  // an object
    json effects;        // an object
    IdentityResolver identity_resolver;
};

struct RegisteredReducer {
    ExecutableManifest manifest;
    graph::ReducerFn reducer;
};

struct RegisteredCondition {
    ExecutableManifest manifest;
    graph::ConditionFn condition;
    std::optional<graph::ConditionSpec> spec;
};

class RegistrySnapshot {
public:
    struct State;

    const std::string& fingerprint() const;
    // {"conditions": [...], "nodes": [...], "reducers": [...]}: every entry's
    // manifest (and a node's schema and effects, a condition's spec), by name.
    const json& manifest() const;
    std::string serialize_canonical() const;

    // One identity per executable: nodes, then reducers, then conditions, each by name.
    std::vector<ExecutableIdentity> identities() const;
    std::optional<ExecutableManifest> find(ExecutableKind kind, std::string_view name) const;

    // The entries themselves; null when the snapshot holds no such name. The
    // pointer lives as long as any copy of this snapshot.
    const RegisteredNode* node(std::string_view type) const;
    const RegisteredReducer* reducer(std::string_view name) const;
    const RegisteredCondition* condition(std::string_view name) const;

private:
    friend class RegistrySnapshotBuilder;
    explicit RegistrySnapshot(std::shared_ptr<const State> state) : state_(std::move(state)) {}
    std::shared_ptr<const State> state_;
};

// Collects entries, then seals them once. Each add takes the entry whole or
// throws std::invalid_argument and keeps nothing of it: a kind that does not
// fit the call, an empty name, version or digest, a version that is not a
// semantic version, a digest with control characters, a text that is not
// UTF-8, a name already taken by an executable of the same kind, an empty
// callable, a schema or effects value that is not an object.
class RegistrySnapshotBuilder {
public:
    RegistrySnapshotBuilder();
    ~RegistrySnapshotBuilder();
    RegistrySnapshotBuilder(RegistrySnapshotBuilder&&) noexcept;
    RegistrySnapshotBuilder& operator=(RegistrySnapshotBuilder&&) noexcept;

    RegistrySnapshotBuilder& add_node(ExecutableManifest manifest, graph::NodeFactoryFn factory, json config_schema,
                                      json node_effects, IdentityResolver identity_resolver);
    RegistrySnapshotBuilder& add_reducer(ExecutableManifest manifest, graph::ReducerFn reducer);
    RegistrySnapshotBuilder& add_condition(ExecutableManifest manifest, graph::ConditionFn condition,
                                           std::optional<graph::ConditionSpec> spec);

    // Seals what was added; the builder is empty afterwards (std::logic_error
    // on any further use). std::invalid_argument when the canonical text would
    // exceed its bounds.
    RegistrySnapshot build() &&;

private:
    struct Entries;
    Entries& entries();
    std::unique_ptr<Entries> entries_;
};

}  // namespace tovaline::program
