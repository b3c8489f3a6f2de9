#pragma once
// The runtime context's enumerations. Each value is one byte in the records that
// hold it; members are numbered from 0 without gaps.

#include <cstdint>

namespace tovaline::context {

// Who a history message came from, and so how far it is trusted.
enum class RuntimeTrustClass : std::uint8_t { UntrustedInput, ModelOutput, ToolOutput, Developer, HostPolicy };

enum class ContextArtifactKind : std::uint8_t { RawHistory, DerivedContext, RequiredSkill, HookOutput, HardConstraint };

// Where an artifact goes relative to the latest user message.
enum class ContextPlacement : std::uint8_t { BeforeLatestUser, AfterLatestUser };

enum class RuntimeGuaranteeProfile : std::uint8_t { Legacy, Recorded, Strict };

// Outcomes of the context stores' and dispatch receipt stores' writes.
enum class ContextStoreAppendResult : std::uint8_t { Appended, AlreadyPresent, Conflict };
enum class ContextArtifactPutResult : std::uint8_t { Stored, AlreadyPresent, Conflict };
enum class ProviderDispatchReceiptPutResult : std::uint8_t { Stored, AlreadyPresent, Conflict };
enum class ProviderDispatchOutcomePutResult : std::uint8_t { Stored, AlreadyPresent, Conflict, MissingDispatch };

// How one provider dispatch stands.
enum class ProviderDispatchState : std::uint8_t {
    Unavailable,
    Missing,
    AdmittedPending,
    Succeeded,
    Failed,
    ReconciliationRequired,
};

}  // namespace tovaline::context
