#pragma once
// What a catalog admits: an admission profile (which registry, sources,
// guarantees and executables a bundle may use) and a policy (for which owner,
// under which budget ceiling, with which capabilities and effects). Both are
// sealed values made by their builders; copies share one state.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tovaline/program/enumerations.hpp"
#include "tovaline/program/registry_snapshot.hpp"

namespace tovaline::program {

// How strictly a profile admits: Enforced checks every rule below.
enum class AdmissionMode : std::uint8_t { Enforced };

// How a bundle's effects are judged: Declared admits only effects the policy allows.
enum class EffectMode : std::uint8_t { Declared };

// The ceiling of every run budget under a policy; 0 sets no ceiling.
struct BudgetLimits {
    std::uint64_t wall_time_ms = 0;
    std::uint64_t model_tokens = 0;
    std::uint64_t monetary_microunits = 0;
    std::uint32_t max_concurrency = 0;
    std::uint64_t max_program_operations = 0;
    std::uint64_t max_core_steps = 0;
    std::uint32_t max_dynamic_compiles = 0;
    std::uint32_t max_child_depth = 0;
    std::uint64_t max_total_children = 0;
};

struct AdmissionProfileData {
    std::string id;
    std::string semantic_version;
    std::shared_ptr<const RegistrySnapshot> registry;
    AdmissionMode mode = AdmissionMode::Enforced;
    std::uint32_t max_program_schema_version = 0;  // of the bundle's definitions, and of the records it carries
    ExecutionGuarantee minimum_execution_guarantee = ExecutionGuarantee::Strict;  // the weakest admitted
    std::vector<SourceKind> source_kinds;
    std::vector<EffectMode> effect_modes;
    std::vector<ExecutableIdentity> executables;
};

class AdmissionProfile {
public:
    const AdmissionProfileData& data() const { return *state_; }
    bool allows_executable(ExecutableKind kind, const std::string& name) const;

private:
    friend class AdmissionProfileBuilder;
    explicit AdmissionProfile(std::shared_ptr<const AdmissionProfileData> state) : state_(std::move(state)) {}
    std::shared_ptr<const AdmissionProfileData> state_;
};

class AdmissionProfileBuilder {
public:
    AdmissionProfileBuilder& id(std::string value);
    AdmissionProfileBuilder& semantic_version(std::string value);
    AdmissionProfileBuilder& registry(RegistrySnapshot value);
    AdmissionProfileBuilder& mode(AdmissionMode value);
    AdmissionProfileBuilder& max_program_schema_version(std::uint32_t value);
    AdmissionProfileBuilder& minimum_execution_guarantee(ExecutionGuarantee value);
    AdmissionProfileBuilder& allow_source_kind(SourceKind value);
    AdmissionProfileBuilder& allow_effect_mode(EffectMode value);
    AdmissionProfileBuilder& allow_executable(ExecutableIdentity value);
    // std::invalid_argument without an id, a version or a registry.
    AdmissionProfile build() &&;

private:
    AdmissionProfileData data_;
};

struct PolicySnapshotData {
    std::string id;
    std::string semantic_version;
    std::string owner_scope;
    std::shared_ptr<const AdmissionProfile> admission_profile;
    BudgetLimits budget_ceiling;
    ExecutionGuarantee minimum_execution_guarantee = ExecutionGuarantee::Strict;
    std::vector<std::string> capabilities;
    std::vector<std::string> effects;
};

class PolicySnapshot {
public:
    const PolicySnapshotData& data() const { return *state_; }
    bool allows_capability(const std::string& capability) const;
    bool allows_effect(const std::string& effect) const;

private:
    friend class PolicySnapshotBuilder;
    explicit PolicySnapshot(std::shared_ptr<const PolicySnapshotData> state) : state_(std::move(state)) {}
    std::shared_ptr<const PolicySnapshotData> state_;
};

class PolicySnapshotBuilder {
public:
    PolicySnapshotBuilder& id(std::string value);
    PolicySnapshotBuilder& semantic_version(std::string value);
    PolicySnapshotBuilder& owner_scope(std::string value);
    PolicySnapshotBuilder& admission_profile(AdmissionProfile value);
    PolicySnapshotBuilder& budget_ceiling(BudgetLimits value);
    PolicySnapshotBuilder& minimum_execution_guarantee(ExecutionGuarantee value);
    PolicySnapshotBuilder& allow_capability(std::string value);
    PolicySnapshotBuilder& allow_effect(std::string value);
    // std::invalid_argument without an id, a version, an owner scope or a profile.
    PolicySnapshot build() &&;

private:
    PolicySnapshotData data_;
};

}  // namespace tovaline::program
