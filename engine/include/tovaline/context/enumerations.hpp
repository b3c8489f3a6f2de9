/*
 * Declares the runtime context's closed value sets and, in core, a name table for each of them
 * that pairs every member with its spelling. The enumerations say where a dispatch stands, what a
 * store write answered, and how a history message or artifact is classified and placed. Each table
 * lists every member once, in declaration order, in an array whose size is the member count; a
 * member added to an enum gets no name until it is listed in its table and the array size is
 * raised.
 */
#pragma once
// The runtime context's enumerations. Each value is one byte in the records that
// hold it; members are numbered from 0 without gaps.

#include <cstdint>
#include "tovaline/core/enum_table.hpp"

namespace tovaline::context {

// Who a history message came from, and so how far it is trusted.
enum class RuntimeTrustClass : std::uint8_t { UntrustedInput, ModelOutput, ToolOutput, Developer, HostPolicy };

// New kinds go at the end: a kind's place in this list is the byte it takes in a record, so
// inserting one earlier renumbers every kind after it.
enum class ContextArtifactKind : std::uint8_t { RawHistory, DerivedContext, RequiredSkill, HookOutput, HardConstraint };

// Where an artifact goes relative to the latest user message.
enum class ContextPlacement : std::uint8_t { BeforeLatestUser, AfterLatestUser };

// Strict is the only profile a StrictRuntimeProfile, or a strict profile's controller, accepts
// from the epoch it activates with; Legacy and Recorded are refused with std::invalid_argument.
enum class RuntimeGuaranteeProfile : std::uint8_t { Legacy, Recorded, Strict };

// Outcomes of the context stores' and dispatch receipt stores' writes.
enum class ContextStoreAppendResult : std::uint8_t { Appended, AlreadyPresent, Conflict };
enum class ContextArtifactPutResult : std::uint8_t { Stored, AlreadyPresent, Conflict };
// Retrying the very same receipt answers AlreadyPresent, not Stored, so the retry is refused like
// a Conflict and the request leaves at most once per dispatch id.
enum class ProviderDispatchReceiptPutResult : std::uint8_t { Stored, AlreadyPresent, Conflict };
// MissingDispatch comes only from settle, for an outcome whose dispatch id has no persisted
// receipt, so a receipt has to be persisted before its outcome can be settled.
enum class ProviderDispatchOutcomePutResult : std::uint8_t { Stored, AlreadyPresent, Conflict, MissingDispatch };

// How one provider dispatch stands.
enum class ProviderDispatchState : std::uint8_t {
    // What the base store's state() answers when it cannot look a dispatch up; settle refuses it
    // as an outcome's state.
    Unavailable,
    Missing,
    // Persisted but not settled; settle refuses this state too, since it records no outcome.
    AdmittedPending,
    // ControlledProvider settles Succeeded with the response's digest and Failed with the error
    // text.
    Succeeded,
    Failed,
    // The default state of outcome receipt data, so an outcome built without a state reads neither
    // as success nor as failure.
    ReconciliationRequired,
};

}  // namespace tovaline::context

// The members' names, for canonical texts and the binding (core/enum_table.hpp).
namespace tovaline::core {

template <>
struct EnumTable<context::RuntimeTrustClass> {
    using enum context::RuntimeTrustClass;
    static constexpr std::string_view kEnum = "RuntimeTrustClass";
    static constexpr std::array<EnumMember<context::RuntimeTrustClass>, 5> kMembers{{
        {"UntrustedInput", UntrustedInput},
        {"ModelOutput", ModelOutput},
        {"ToolOutput", ToolOutput},
        {"Developer", Developer},
        {"HostPolicy", HostPolicy},
    }};
};

template <>
struct EnumTable<context::ContextArtifactKind> {
    using enum context::ContextArtifactKind;
    static constexpr std::string_view kEnum = "ContextArtifactKind";
    static constexpr std::array<EnumMember<context::ContextArtifactKind>, 5> kMembers{{
        {"RawHistory", RawHistory},
        {"DerivedContext", DerivedContext},
        {"RequiredSkill", RequiredSkill},
        {"HookOutput", HookOutput},
        {"HardConstraint", HardConstraint},
    }};
};

template <>
struct EnumTable<context::ContextPlacement> {
    using enum context::ContextPlacement;
    static constexpr std::string_view kEnum = "ContextPlacement";
    static constexpr std::array<EnumMember<context::ContextPlacement>, 2> kMembers{{
        {"BeforeLatestUser", BeforeLatestUser},
        {"AfterLatestUser", AfterLatestUser},
    }};
};

template <>
struct EnumTable<context::RuntimeGuaranteeProfile> {
    using enum context::RuntimeGuaranteeProfile;
    static constexpr std::string_view kEnum = "RuntimeGuaranteeProfile";
    static constexpr std::array<EnumMember<context::RuntimeGuaranteeProfile>, 3> kMembers{{
        {"Legacy", Legacy},
        {"Recorded", Recorded},
        {"Strict", Strict},
    }};
};

template <>
struct EnumTable<context::ContextStoreAppendResult> {
    using enum context::ContextStoreAppendResult;
    static constexpr std::string_view kEnum = "ContextStoreAppendResult";
    static constexpr std::array<EnumMember<context::ContextStoreAppendResult>, 3> kMembers{{
        {"Appended", Appended},
        {"AlreadyPresent", AlreadyPresent},
        {"Conflict", Conflict},
    }};
};

template <>
struct EnumTable<context::ContextArtifactPutResult> {
    using enum context::ContextArtifactPutResult;
    static constexpr std::string_view kEnum = "ContextArtifactPutResult";
    static constexpr std::array<EnumMember<context::ContextArtifactPutResult>, 3> kMembers{{
        {"Stored", Stored},
        {"AlreadyPresent", AlreadyPresent},
        {"Conflict", Conflict},
    }};
};

template <>
struct EnumTable<context::ProviderDispatchReceiptPutResult> {
    using enum context::ProviderDispatchReceiptPutResult;
    static constexpr std::string_view kEnum = "ProviderDispatchReceiptPutResult";
    static constexpr std::array<EnumMember<context::ProviderDispatchReceiptPutResult>, 3> kMembers{{
        {"Stored", Stored},
        {"AlreadyPresent", AlreadyPresent},
        {"Conflict", Conflict},
    }};
};

template <>
struct EnumTable<context::ProviderDispatchOutcomePutResult> {
    using enum context::ProviderDispatchOutcomePutResult;
    static constexpr std::string_view kEnum = "ProviderDispatchOutcomePutResult";
    static constexpr std::array<EnumMember<context::ProviderDispatchOutcomePutResult>, 4> kMembers{{
        {"Stored", Stored},
        {"AlreadyPresent", AlreadyPresent},
        {"Conflict", Conflict},
        {"MissingDispatch", MissingDispatch},
    }};
};

template <>
struct EnumTable<context::ProviderDispatchState> {
    using enum context::ProviderDispatchState;
    static constexpr std::string_view kEnum = "ProviderDispatchState";
    // Six entries, Unavailable, Missing and AdmittedPending included, although settle accepts none
    // of these three as an outcome's state.
    static constexpr std::array<EnumMember<context::ProviderDispatchState>, 6> kMembers{{
        {"Unavailable", Unavailable},
        {"Missing", Missing},
        {"AdmittedPending", AdmittedPending},
        {"Succeeded", Succeeded},
        {"Failed", Failed},
        {"ReconciliationRequired", ReconciliationRequired},
    }};
};

}  // namespace tovaline::core
