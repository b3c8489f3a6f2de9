/*
 * Gives each hook enumeration a core::EnumNames specialization: the enumeration's name and one
 * text per enumerator, which the header's own comment says are used in canonical texts and event
 * types. The texts are listed in an order meant to line up with the enumerator values, so renaming
 * or reordering an entry changes the text used for that value. Each array size is fixed by hand,
 * except for HookPhase, which uses kHookPhaseCount.
 */
#pragma once
// The names of the hook enumerations in canonical texts and event types.

#include <array>
#include <string_view>

#include "tovaline/core/enum_names.hpp"
#include "tovaline/hooks/hook_definition.hpp"

namespace tovaline::core {

template <>
struct EnumNames<hooks::HookPhase> {
    static constexpr std::string_view kEnum = "HookPhase";
    // Sized by kHookPhaseCount, so listing more names than phases does not compile. Listing fewer
    // would compile and leave the missing names as empty views.
    static constexpr std::array<std::string_view, hooks::kHookPhaseCount> kNames{
        "MessageAdmitted",     "BeforeProviderRequest",     "AfterProviderResponse",
        "BeforeToolExecution", "AfterToolExecution",        "CheckpointPublished",
        "BeforeTerminalPublication", "RunFailed",           "RunCancelled"};
};

template <>
struct EnumNames<hooks::HookDelivery> {
    static constexpr std::string_view kEnum = "HookDelivery";
    // The size 2 is written by hand, so it must be changed together with the enumeration. The same
    // holds for each array below.
    static constexpr std::array<std::string_view, 2> kNames{"BlockingMandatory", "DurableObservational"};
};

template <>
struct EnumNames<hooks::HookFailureMode> {
    static constexpr std::string_view kEnum = "HookFailureMode";
    static constexpr std::array<std::string_view, 2> kNames{"FailClosed", "Continue"};
};

template <>
struct EnumNames<hooks::HookIdempotency> {
    static constexpr std::string_view kEnum = "HookIdempotency";
    static constexpr std::array<std::string_view, 2> kNames{"Idempotent", "NonIdempotent"};
};

template <>
struct EnumNames<hooks::HookPredicateKind> {
    static constexpr std::string_view kEnum = "HookPredicateKind";
    static constexpr std::array<std::string_view, 6> kNames{"True", "All", "Any", "Not", "Equals", "Exists"};
};

template <>
struct EnumNames<hooks::RuntimeEventField> {
    static constexpr std::string_view kEnum = "RuntimeEventField";
    static constexpr std::array<std::string_view, 4> kNames{"Type", "OwnerScope", "RunId", "DataPointer"};
};

template <>
struct EnumNames<hooks::HookInputMapperKind> {
    static constexpr std::string_view kEnum = "HookInputMapperKind";
    static constexpr std::array<std::string_view, 3> kNames{"JsonPointer", "Template", "HostMapper"};
};

template <>
struct EnumNames<hooks::ToolEffectClass> {
    static constexpr std::string_view kEnum = "ToolEffectClass";
    static constexpr std::array<std::string_view, 5> kNames{"Unknown", "ReadOnly", "ExternalRead", "WorkspaceWrite",
                                                            "ExternalWrite"};
};

}  // namespace tovaline::core
