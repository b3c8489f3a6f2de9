/*
 * Checks whether programs and runs are admitted, using immutable admission profiles and policy
 * snapshots. Each is assembled by a chained builder whose setters overwrite a scalar field or
 * append to a list. build() validates the required fields and moves the data into a shared pointer
 * to const, which the built object then queries. The query methods scan those lists linearly for
 * an exact match.
 */
#include "tovaline/program/admission.hpp"

#include <algorithm>
#include <stdexcept>

namespace tovaline::program {

// Both the kind and the name must match the same entry, so an executable allowed under one kind is
// refused under another, and an empty list refuses everything.
bool AdmissionProfile::allows_executable(ExecutableKind kind, const std::string& name) const {
    return std::ranges::any_of(state_->executables,
                               [&](const ExecutableIdentity& identity) { return identity.kind == kind && identity.name == name; });
}

// Every setter returns the builder so calls chain, and a repeated call replaces the earlier value.
AdmissionProfileBuilder& AdmissionProfileBuilder::id(std::string value) { data_.id = std::move(value); return *this; }
AdmissionProfileBuilder& AdmissionProfileBuilder::semantic_version(std::string value) {
    data_.semantic_version = std::move(value);
    return *this;
}
AdmissionProfileBuilder& AdmissionProfileBuilder::registry(RegistrySnapshot value) {
    // The snapshot is moved into shared const storage, so profiles built from it read it and never
    // change it.
    data_.registry = std::make_shared<const RegistrySnapshot>(std::move(value));
    return *this;
}
AdmissionProfileBuilder& AdmissionProfileBuilder::mode(AdmissionMode value) { data_.mode = value; return *this; }
AdmissionProfileBuilder& AdmissionProfileBuilder::max_program_schema_version(std::uint32_t value) {
    data_.max_program_schema_version = value;
    return *this;
}
AdmissionProfileBuilder& AdmissionProfileBuilder::minimum_execution_guarantee(ExecutionGuarantee value) {
    data_.minimum_execution_guarantee = value;
    return *this;
}
// The allow_* calls append without checking, so duplicates are kept; they change nothing, because
// lookups only ask whether an entry exists.
AdmissionProfileBuilder& AdmissionProfileBuilder::allow_source_kind(SourceKind value) {
    data_.source_kinds.push_back(value);
    return *this;
}
AdmissionProfileBuilder& AdmissionProfileBuilder::allow_effect_mode(EffectMode value) {
    data_.effect_modes.push_back(value);
    return *this;
}
AdmissionProfileBuilder& AdmissionProfileBuilder::allow_executable(ExecutableIdentity value) {
    data_.executables.push_back(std::move(value));
    return *this;
}

// Callable only on an rvalue, such as std::move(builder).build(), since data_ is moved out. Only
// the id, the version and the registry are required, and the mode, the schema version ceiling and
// the guarantee are taken as set.
AdmissionProfile AdmissionProfileBuilder::build() && {
    if (data_.id.empty() || data_.semantic_version.empty() || !data_.registry)
        throw std::invalid_argument("an admission profile needs an id, a version and a registry snapshot");
    return AdmissionProfile(std::make_shared<const AdmissionProfileData>(std::move(data_)));
}

// The match is exact on the whole string.
bool PolicySnapshot::allows_capability(const std::string& capability) const {
    return std::ranges::find(state_->capabilities, capability) != state_->capabilities.end();
}

bool PolicySnapshot::allows_effect(const std::string& effect) const {
    return std::ranges::find(state_->effects, effect) != state_->effects.end();
}

PolicySnapshotBuilder& PolicySnapshotBuilder::id(std::string value) { data_.id = std::move(value); return *this; }
PolicySnapshotBuilder& PolicySnapshotBuilder::semantic_version(std::string value) {
    data_.semantic_version = std::move(value);
    return *this;
}
PolicySnapshotBuilder& PolicySnapshotBuilder::owner_scope(std::string value) {
    data_.owner_scope = std::move(value);
    return *this;
}
PolicySnapshotBuilder& PolicySnapshotBuilder::admission_profile(AdmissionProfile value) {
    // The profile is copied into shared const storage, so the policy keeps it for its own
    // lifetime.
    data_.admission_profile = std::make_shared<const AdmissionProfile>(std::move(value));
    return *this;
}
PolicySnapshotBuilder& PolicySnapshotBuilder::budget_ceiling(BudgetLimits value) {
    data_.budget_ceiling = value;
    return *this;
}
PolicySnapshotBuilder& PolicySnapshotBuilder::minimum_execution_guarantee(ExecutionGuarantee value) {
    data_.minimum_execution_guarantee = value;
    return *this;
}
PolicySnapshotBuilder& PolicySnapshotBuilder::allow_capability(std::string value) {
    data_.capabilities.push_back(std::move(value));
    return *this;
}
PolicySnapshotBuilder& PolicySnapshotBuilder::allow_effect(std::string value) {
    data_.effects.push_back(std::move(value));
    return *this;
}

// Needs all four of id, version, owner scope and profile; the budget ceiling, the guarantee and
// the allow lists are optional.
PolicySnapshot PolicySnapshotBuilder::build() && {
    if (data_.id.empty() || data_.semantic_version.empty() || data_.owner_scope.empty() || !data_.admission_profile)
        throw std::invalid_argument("a policy needs an id, a version, an owner scope and an admission profile");
    return PolicySnapshot(std::make_shared<const PolicySnapshotData>(std::move(data_)));
}

}  // namespace tovaline::program
