/*
 * Admits compiled program bundles and hands out graph engines for them. ProgramCatalog::admit
 * re-parses a bundle to check its hashes again, then matches it against the catalog's registry and
 * compiler build and against the admission's profile and policy. It then checks each sealed
 * definition with check_uses, examine_definition and a trial compile. Only a bundle that passes
 * all of these becomes a ProgramVersion in the program store. find reads an admitted program back
 * by version id, and engine takes compiled engines from the generation cache, keyed by definition
 * hash and the catalog's engine generation.
 */
#include "tovaline/program/catalog.hpp"

#include <algorithm>
#include <stdexcept>

#include "definition_executables.hpp"
#include "tovaline/core/message_text.hpp"
#include "tovaline/graph/engine.hpp"

namespace tovaline::program {
namespace {

// What the nodes of every run are built with: nothing beyond the definition
// (no model provider, no instructions).
graph::NodeContext run_context() { return graph::NodeContext{}; }

// Each admission refusal goes through here, so callers see one exception type,
// std::invalid_argument, whose message always starts with the same prefix.
[[noreturn]] void refuse(const std::string& why) { throw std::invalid_argument("program admission refused: " + why); }

const char* kind_name(ExecutableKind kind) {
    switch (kind) {
    case ExecutableKind::Node: return "node type";
    case ExecutableKind::Reducer: return "reducer";
    case ExecutableKind::Condition: return "condition";
    }
    // Reached only for a value outside the three enumerators, which the switch does not name.
    return "executable";
}

// Returns the weakest execution guarantee the definition's executables give.
ExecutionGuarantee check_uses(const SealedCoreDefinition& definition, const RegistrySnapshot& registry,
                              const ProgramAdmission& admission) {
    ExecutionGuarantee weakest = ExecutionGuarantee::Strict;
    const AdmissionProfileData& profile = admission.profile.data();
    // A definition without schema_version counts as version 1, so it passes any profile whose
    // maximum is at least 1.
    const json& schema_version = definition.definition.contains("schema_version")
                                     ? definition.definition["schema_version"] : json(1);
    // Negative, fractional or string versions fail is_number_unsigned and are refused like too-new
    // ones. For example, -1, 1.5 and "2" are all refused.
    if (!schema_version.is_number_unsigned() || schema_version.get<std::uint64_t>() > profile.max_program_schema_version)
        refuse("graph " + core::quote(definition.name) + " has a schema version the profile does not admit");
    for_each_executable(definition.definition, [&](ExecutableKind kind, const std::string& name) {
        const std::optional<ExecutableManifest> manifest = registry.find(kind, name);
        if (!manifest) {
            // Built-in reducers have no registry entry, so they add nothing to the guarantee or to
            // the profile and policy checks. Any other missing name is refused, which throws, so
            // the manifest dereferences below never meet an empty optional.
            if (kind == ExecutableKind::Reducer && is_builtin_reducer(name)) return;
            refuse(std::string(kind_name(kind)) + " " + core::quote(name) + " is not in the registry snapshot");
        }
        // A larger ExecutionGuarantee is a weaker one, so max keeps the weakest seen so far,
        // starting from Strict.
        weakest = std::max(weakest, manifest->execution_guarantee);
        if (!admission.profile.allows_executable(kind, name))
            refuse(std::string(kind_name(kind)) + " " + core::quote(name) + " is not allowed by the profile");
        for (const std::string& capability : manifest->capabilities)
            if (!admission.policy.allows_capability(capability))
                refuse(std::string(kind_name(kind)) + " " + core::quote(name) + " needs the capability " +
                       core::quote(capability) + ", which the policy does not allow");
        for (const std::string& effect : manifest->effects)
            if (!admission.policy.allows_effect(effect))
                refuse(std::string(kind_name(kind)) + " " + core::quote(name) + " has the effect " +
                       core::quote(effect) + ", which the policy does not allow");
    });
    return weakest;
}

}  // namespace

// An existing program with the same version id is replaced, not kept.
void InMemoryProgramStore::put(AdmittedProgram program) {
    std::lock_guard lock(mutex_);
    // The id is taken before the move below, because the move leaves program unspecified.
    const std::string id = program.version.id();
    programs_.insert_or_assign(id, std::move(program));
}

// Returns a copy made under the lock, so the caller's value cannot change under later puts.
std::optional<AdmittedProgram> InMemoryProgramStore::find(const std::string& version_id) const {
    std::lock_guard lock(mutex_);
    const auto found = programs_.find(version_id);
    if (found == programs_.end()) return std::nullopt;
    return found->second;
}

// Two threads that miss together both compile. try_emplace keeps whichever engine was inserted
// first, and both callers get that one.
std::shared_ptr<graph::GraphEngine> EngineGenerationCache::engine(
    const SealedCoreDefinition& definition, std::uint32_t generation,
    const std::shared_ptr<checkpoint::CheckpointStore>& checkpoints) {
    const auto key = std::pair{definition.definition_hash, generation};
    {
        std::lock_guard lock(mutex_);
        if (const auto found = engines_.find(key); found != engines_.end()) return found->second;
    }
    // Compiled outside the lock: building nodes may enter Python.
    std::shared_ptr<graph::GraphEngine> compiled =
        graph::GraphEngine::compile(definition.definition, run_context(), checkpoints);
    std::lock_guard lock(mutex_);
    return engines_.try_emplace(key, std::move(compiled)).first->second;
}

// Both pointers are dereferenced unchecked by admit, find and engine, so their absence is refused
// here, once.
ProgramCatalog::ProgramCatalog(CatalogConfig config) : config_(std::move(config)) {
    if (!config_.program_store || !config_.generation_cache)
        throw std::invalid_argument("a program catalog needs a program store and a generation cache");
}

ProgramVersion ProgramCatalog::admit(const ProgramBundle& given, const ProgramAdmission& admission) {
    // This copy stands if parse throws something other than invalid_argument, which propagates
    // unchanged.
    ProgramBundle bundle = given;
    try {
        // Round-tripping through the canonical form makes parse verify every hash, so a bundle
        // whose contents and hashes disagree is refused before anything else is read.
        bundle = ProgramBundle::parse(given.serialize_canonical());  // every hash, checked again
    } catch (const std::invalid_argument& error) {
        refuse(std::string("the bundle does not match its hashes: ") + error.what());
    }
    const AdmissionProfileData& profile = admission.profile.data();
    const PolicySnapshotData& policy = admission.policy.data();
    // The bundle must name the same registry as both the catalog and the profile, because
    // executables are looked up in config_.registry while the profile judges them against its own.
    if (bundle.registry_fingerprint() != config_.registry.fingerprint() ||
        bundle.registry_fingerprint() != profile.registry->fingerprint())
        refuse("the bundle was compiled against another registry snapshot");
    if (bundle.compiler_build_id() != config_.compiler_build_id)
        refuse("the bundle was compiled by another compiler build (" + core::quote(bundle.compiler_build_id()) + ")");
    // An empty owner scope is refused even when the policy's scope is empty too.
    if (admission.owner_scope.empty() || admission.owner_scope != policy.owner_scope)
        refuse("the policy is for another owner scope");
    if (policy.admission_profile->data().id != profile.id)
        refuse("the policy is for another admission profile");
    if (std::ranges::find(profile.source_kinds, bundle.source_kind()) == profile.source_kinds.end())
        refuse("the profile does not admit the bundle's source kind");
    // Only EffectMode::Declared satisfies this check. A profile listing other modes but not
    // Declared is refused.
    if (std::ranges::find(profile.effect_modes, EffectMode::Declared) == profile.effect_modes.end())
        refuse("the profile admits no effect mode");
    // Larger means weaker, so the bundle's claimed guarantee must be at least as strong as both
    // minimums.
    if (bundle.execution_guarantee() > profile.minimum_execution_guarantee ||
        bundle.execution_guarantee() > policy.minimum_execution_guarantee)
        refuse("the bundle's execution guarantee is weaker than the profile or policy admits");
    if (bundle.sealed_core_definitions().empty() || bundle.entry_definition().empty())
        refuse("the bundle has no entry definition");
    ExecutionGuarantee used = ExecutionGuarantee::Strict;
    for (const SealedCoreDefinition& definition : bundle.sealed_core_definitions()) {
        // Runs outside the try blocks below, so its refusals reach the caller as is.
        used = std::max(used, check_uses(definition, config_.registry, admission));
        try {
            examine_definition(definition.definition);
        } catch (const std::exception& error) {
            refuse("graph " + core::quote(definition.name) + ": " + error.what());
        }
        // Built once as every run builds it (run_context()): a node that needs
        // what runs are not given, a model provider, is refused here rather
        // than failing every run.
        try {
            // The compiled engine is discarded. Only whether compiling throws matters, and no
            // checkpoint store is passed.
            graph::GraphEngine::compile(definition.definition, run_context());
        } catch (const std::exception& error) {
            refuse("graph " + core::quote(definition.name) + " cannot run here, where runs have no model provider: " +
                   error.what());
        }
    }
    // For example, a bundle that claims Strict but uses an executable whose manifest gives a
    // weaker guarantee has used greater than Strict and is refused.
    if (used > bundle.execution_guarantee())
        refuse("the bundle claims a stronger execution guarantee than its executables give");

    // The version records the bundle's claimed guarantee, which the checks above have shown its
    // executables meet.
    ProgramVersion version = ProgramVersion::create({bundle.id(), admission.owner_scope, bundle.execution_guarantee()});
    // Stored before on_admitted runs, so the callback can already find the version.
    config_.program_store->put({version, bundle, policy.budget_ceiling});
    if (config_.on_admitted) config_.on_admitted(version);
    return version;
}

// Unlike the store's find, an unknown id throws rather than returning empty.
AdmittedProgram ProgramCatalog::find(const std::string& version_id) const {
    auto found = config_.program_store->find(version_id);
    if (!found) throw std::invalid_argument("unknown program version " + core::quote(version_id));
    return *std::move(found);
}

std::shared_ptr<graph::GraphEngine> ProgramCatalog::engine(
    const SealedCoreDefinition& definition, const std::shared_ptr<checkpoint::CheckpointStore>& checkpoints) {
    // Passing the catalog's generation means that raising engine_generation makes every definition
    // compile afresh instead of reusing cached engines.
    return config_.generation_cache->engine(definition, config_.engine_generation, checkpoints);
}

}  // namespace tovaline::program
