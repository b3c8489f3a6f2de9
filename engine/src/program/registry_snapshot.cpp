// Registry snapshots and their builder.
#include "tovaline/program/registry_snapshot.hpp"

#include <map>
#include <stdexcept>

#include "record_fields.hpp"
#include "semantic_version.hpp"
#include "tovaline/core/canonical_record.hpp"
#include "tovaline/core/concat.hpp"
#include "tovaline/core/message_text.hpp"

namespace tovaline::program {

namespace {

// kType is the sealed record's type, the prefix of every refusal and part of every where text
// passed to name_of.
constexpr std::string_view kType = "program_registry_snapshot";

// std::less<> lets lookup find a std::string_view name without building a string. Because a map
// orders its entries by name, every list in the manifest comes out sorted whatever the order of
// the add calls, and so does the fingerprint.
template <class Entry>
using ByName = std::map<std::string, Entry, std::less<>>;

json identity_json(const ExecutableIdentity& identity) {
    return {{"kind", core::name_of(identity.kind, kType)},
            {"name", identity.name},
            {"semantic_version", identity.semantic_version},
            {"implementation_digest", identity.implementation_digest}};
}

// The manifest's kind is not written; the list an entry sits in (nodes, reducers or conditions)
// says it.
json manifest_json(const ExecutableManifest& manifest) {
    json identities = json::array();
    for (const ExecutableIdentity& identity : manifest.identities) identities.push_back(identity_json(identity));
    return {{"name", manifest.name},
            {"semantic_version", manifest.semantic_version},
            {"implementation_digest", manifest.implementation_digest},
            {"timeout_ms", manifest.timeout_ms},
            {"origin", manifest.origin},
            {"capabilities", manifest.capabilities},
            {"effects", manifest.effects},
            {"identities", std::move(identities)},
            {"execution_guarantee", core::name_of(manifest.execution_guarantee, kType)}};
}

// A missing spec becomes JSON null, so a condition's entry always has a condition_spec member.
json spec_json(const std::optional<graph::ConditionSpec>& spec) {
    if (!spec) return nullptr;
    return {{"description", spec->description}, {"routes", spec->routes}, {"reads", spec->reads}};
}

// Factories, functions and identity resolvers are never written, so they have no part in the
// fingerprint or the canonical text.
json entry_json(const RegisteredNode& node) {
    json entry = manifest_json(node.manifest);
    entry["config_schema"] = node.config_schema;
    entry["node_effects"] = node.effects;
    return entry;
}

json entry_json(const RegisteredReducer& reducer) { return manifest_json(reducer.manifest); }

json entry_json(const RegisteredCondition& condition) {
    json entry = manifest_json(condition.manifest);
    entry["condition_spec"] = spec_json(condition.spec);
    return entry;
}

// "node", "reducer" or "condition", as messages say it.
std::string kind_word(ExecutableKind kind) {
    // Lowers only the first character by ASCII arithmetic: 'N' (78) - 'A' (65) + 'a' (97) = 'n'
    // (110), so a name such as "Node" becomes "node".
    std::string word(core::name_of(kind, kType));
    word[0] = static_cast<char>(word[0] - 'A' + 'a');
    return word;
}

std::string describe(ExecutableKind kind, const std::string& name) { return kind_word(kind) + " " + core::quote(name); }

// who prefixes the messages. An empty name is refused without it, since who would then quote an
// empty name. The digest here must only be non-empty and free of control characters; unlike
// require_digest, no sha256 form is required.
void check_identity_texts(const std::string& who, const std::string& name, const std::string& version,
                          const std::string& digest) {
    if (name.empty()) detail::refuse(kType, "an executable has an empty name");
    if (!is_semantic_version(version)) {
        detail::refuse(kType,
                       who + ": semantic version " + core::quote(version) + " is not MAJOR.MINOR.PATCH[-prerelease][+build]");
    }
    if (digest.empty()) detail::refuse(kType, who + ": implementation digest is empty");
    if (core::holds_control_character(digest)) {
        detail::refuse(kType, who + ": implementation digest holds a control character");
    }
}

void check_manifest(const ExecutableManifest& manifest, ExecutableKind expected) {
    // who is built from the kind the manifest claims, so a reducer given to add_node is reported
    // as a reducer where a node belongs.
    const std::string who = describe(manifest.kind, manifest.name);
    if (manifest.kind != expected) {
        detail::refuse(kType, who + " was given where a " + kind_word(expected) + " belongs");
    }
    check_identity_texts(who, manifest.name, manifest.semantic_version, manifest.implementation_digest);
    // name_of is called only for its check. Each identity's kind and texts are checked like the
    // manifest's own, with a who naming both the manifest and the identity.
    core::name_of(manifest.execution_guarantee, core::concat(kType, ": ", who, ": execution_guarantee"));
    for (const ExecutableIdentity& identity : manifest.identities) {
        core::name_of(identity.kind, core::concat(kType, ": ", who, ": identity kind"));
        check_identity_texts(who + ": identity " + describe(identity.kind, identity.name), identity.name,
                             identity.semantic_version, identity.implementation_digest);
    }
}

// Refuses, before anything is kept, what the canonical text could not hold
// (a text that is not UTF-8, a number that is not finite, too deep a value).
void check_canonical(const json& entry, const std::string& who) {
    // A failure is rethrown through refuse, so the message carries the snapshot's type and the
    // entry's name. The entry is checked before insertion, so a failed add leaves the builder
    // unchanged.
    try {
        core::canonical_json(entry, core::kMaxCanonicalDepth - 4);  // the snapshot's envelope and lists
    } catch (const std::invalid_argument& error) {
        detail::refuse(kType, who + ": " + error.what());
    }
}

template <class Entry>
void insert(ByName<Entry>& entries, Entry entry) {
    const std::string who = describe(entry.manifest.kind, entry.manifest.name);
    // Duplicates are looked for only within one kind's map, so a node and a reducer may share a
    // name.
    if (entries.count(entry.manifest.name)) detail::refuse(kType, who + " is added twice");
    check_canonical(entry_json(entry), who);
    // The name is copied before emplace because entry is moved in the same call, and the order in
    // which the arguments are evaluated is unspecified.
    std::string name = entry.manifest.name;
    entries.emplace(std::move(name), std::move(entry));
}

template <class Entry>
json entries_json(const ByName<Entry>& entries) {
    json list = json::array();
    for (const auto& [name, entry] : entries) list.push_back(entry_json(entry));
    return list;
}

// The returned pointer points into the snapshot's map and is null when the name is absent.
template <class Entry>
const Entry* lookup(const ByName<Entry>& entries, std::string_view name) {
    auto found = entries.find(name);
    return found == entries.end() ? nullptr : &found->second;
}

}  // namespace

// The builder holds this through a unique_ptr that build moves out; a null entries_ marks a
// builder already built.
struct RegistrySnapshotBuilder::Entries {
    ByName<RegisteredNode> nodes;
    ByName<RegisteredReducer> reducers;
    ByName<RegisteredCondition> conditions;
};

// manifest, fingerprint and text are computed once in build, and the accessors return them without
// recomputing.
struct RegistrySnapshot::State {
    ByName<RegisteredNode> nodes;
    ByName<RegisteredReducer> reducers;
    ByName<RegisteredCondition> conditions;
    json manifest;
    std::string fingerprint;
    std::string text;
};

const std::string& RegistrySnapshot::fingerprint() const { return state_->fingerprint; }

const json& RegistrySnapshot::manifest() const { return state_->manifest; }

std::string RegistrySnapshot::serialize_canonical() const { return state_->text; }

// Identities come in list order, nodes first, then reducers, then conditions, each list sorted by
// name.
std::vector<ExecutableIdentity> RegistrySnapshot::identities() const {
    std::vector<ExecutableIdentity> identities;
    auto add = [&](const ExecutableManifest& m) {
        identities.push_back({m.kind, m.name, m.semantic_version, m.implementation_digest});
    };
    for (const auto& [name, node] : state_->nodes) add(node.manifest);
    for (const auto& [name, reducer] : state_->reducers) add(reducer.manifest);
    for (const auto& [name, condition] : state_->conditions) add(condition.manifest);
    return identities;
}

// Returns a copy of the manifest; a name not registered under that kind, or a kind outside the
// three cases, gives std::nullopt.
std::optional<ExecutableManifest> RegistrySnapshot::find(ExecutableKind kind, std::string_view name) const {
    switch (kind) {
        case ExecutableKind::Node:
            if (const RegisteredNode* node = this->node(name)) return node->manifest;
            break;
        case ExecutableKind::Reducer:
            if (const RegisteredReducer* reducer = this->reducer(name)) return reducer->manifest;
            break;
        case ExecutableKind::Condition:
            if (const RegisteredCondition* condition = this->condition(name)) return condition->manifest;
            break;
    }
    return std::nullopt;
}

const RegisteredNode* RegistrySnapshot::node(std::string_view type) const { return lookup(state_->nodes, type); }

const RegisteredReducer* RegistrySnapshot::reducer(std::string_view name) const {
    return lookup(state_->reducers, name);
}

const RegisteredCondition* RegistrySnapshot::condition(std::string_view name) const {
    return lookup(state_->conditions, name);
}

RegistrySnapshotBuilder::RegistrySnapshotBuilder() : entries_(std::make_unique<Entries>()) {}
RegistrySnapshotBuilder::~RegistrySnapshotBuilder() = default;
RegistrySnapshotBuilder::RegistrySnapshotBuilder(RegistrySnapshotBuilder&&) noexcept = default;
RegistrySnapshotBuilder& RegistrySnapshotBuilder::operator=(RegistrySnapshotBuilder&&) noexcept = default;

// Every add call goes through here first, so a builder that was already built throws
// std::logic_error before any checking.
RegistrySnapshotBuilder::Entries& RegistrySnapshotBuilder::entries() {
    if (!entries_) throw std::logic_error("RegistrySnapshotBuilder was built already");
    return *entries_;
}

// The manifest is checked, then the factory, schema and effects, then the entry is checked and
// inserted; a refusal at any step inserts nothing. The identity resolver is not checked.
RegistrySnapshotBuilder& RegistrySnapshotBuilder::add_node(ExecutableManifest manifest, graph::NodeFactoryFn factory,
                                                           json config_schema, json node_effects,
                                                           IdentityResolver identity_resolver) {
    Entries& target = entries();
    check_manifest(manifest, ExecutableKind::Node);
    const std::string who = describe(manifest.kind, manifest.name);
    if (!factory) detail::refuse(kType, who + " has no factory");
    // The config schema and node effects must be JSON objects; their members are not examined
    // beyond the canonical check in insert.
    if (!config_schema.is_object()) detail::refuse(kType, who + ": config schema is not an object");
    if (!node_effects.is_object()) detail::refuse(kType, who + ": node effects are not an object");
    insert(target.nodes, RegisteredNode{std::move(manifest), std::move(factory), std::move(config_schema),
                                        std::move(node_effects), std::move(identity_resolver)});
    return *this;
}

// The manifest, the reducer function and the entry are checked in turn; a refusal inserts nothing.
RegistrySnapshotBuilder& RegistrySnapshotBuilder::add_reducer(ExecutableManifest manifest, graph::ReducerFn reducer) {
    Entries& target = entries();
    check_manifest(manifest, ExecutableKind::Reducer);
    if (!reducer) detail::refuse(kType, describe(manifest.kind, manifest.name) + " has no function");
    insert(target.reducers, RegisteredReducer{std::move(manifest), std::move(reducer)});
    return *this;
}

// The spec may be absent; it is written as null.
RegistrySnapshotBuilder& RegistrySnapshotBuilder::add_condition(ExecutableManifest manifest,
                                                                graph::ConditionFn condition,
                                                                std::optional<graph::ConditionSpec> spec) {
    Entries& target = entries();
    check_manifest(manifest, ExecutableKind::Condition);
    if (!condition) detail::refuse(kType, describe(manifest.kind, manifest.name) + " has no function");
    insert(target.conditions, RegisteredCondition{std::move(manifest), std::move(condition), std::move(spec)});
    return *this;
}

RegistrySnapshot RegistrySnapshotBuilder::build() && {
    // entries_ is taken before anything else, so the builder is spent even if sealing later
    // throws.
    std::unique_ptr<Entries> taken = std::move(entries_);
    if (!taken) throw std::logic_error("RegistrySnapshotBuilder was built already");
    auto state = std::make_shared<RegistrySnapshot::State>();
    state->manifest = {{"nodes", entries_json(taken->nodes)},
                       {"reducers", entries_json(taken->reducers)},
                       {"conditions", entries_json(taken->conditions)}};
    // The manifest is sealed before the maps move into the state; the seal's id becomes the
    // fingerprint and its text the canonical text.
    core::SealedText sealed = core::seal_record(kType, state->manifest);
    state->fingerprint = std::move(sealed.id);
    state->text = std::move(sealed.text);
    state->nodes = std::move(taken->nodes);
    state->reducers = std::move(taken->reducers);
    state->conditions = std::move(taken->conditions);
    return RegistrySnapshot(std::move(state));
}

}  // namespace tovaline::program
