/*
 * Gives each runtime-context enumeration its type name and the member texts used in canonical
 * records, by specializing core::EnumNames. It also brings name_of and read_member into
 * context::detail so context code can call them unqualified. Changing one of these strings changes
 * the canonical text written for that value.
 */
#pragma once
// The names of the runtime-context enumerations in canonical texts.

#include <array>
#include <string_view>

#include "tovaline/context/enumerations.hpp"
#include "tovaline/core/enum_names.hpp"

namespace tovaline::context::detail {

using core::name_of;
using core::read_member;

}  // namespace tovaline::context::detail

namespace tovaline::core {

template <>
struct EnumNames<context::RuntimeTrustClass> {
    static constexpr std::string_view kEnum = "RuntimeTrustClass";
    // The array size is fixed by its template argument. Listing more names than the size fails to
    // compile, and listing fewer leaves the trailing entries as empty string_views, so the size
    // and the list must change together.
    static constexpr std::array<std::string_view, 5> kNames{"UntrustedInput", "ModelOutput", "ToolOutput",
                                                            "Developer", "HostPolicy"};
};

template <>
struct EnumNames<context::ContextArtifactKind> {
    static constexpr std::string_view kEnum = "ContextArtifactKind";
    static constexpr std::array<std::string_view, 5> kNames{"RawHistory", "DerivedContext", "RequiredSkill",
                                                            "HookOutput", "HardConstraint"};
};

template <>
struct EnumNames<context::ContextPlacement> {
    static constexpr std::string_view kEnum = "ContextPlacement";
    static constexpr std::array<std::string_view, 2> kNames{"BeforeLatestUser", "AfterLatestUser"};
};

template <>
struct EnumNames<context::RuntimeGuaranteeProfile> {
    static constexpr std::string_view kEnum = "RuntimeGuaranteeProfile";
    static constexpr std::array<std::string_view, 3> kNames{"Legacy", "Recorded", "Strict"};
};

template <>
struct EnumNames<context::ProviderDispatchState> {
    static constexpr std::string_view kEnum = "ProviderDispatchState";
    // This enumeration has six names, in contrast to the five of RuntimeTrustClass and
    // ContextArtifactKind.
    static constexpr std::array<std::string_view, 6> kNames{"Unavailable", "Missing", "AdmittedPending",
                                                            "Succeeded",   "Failed",  "ReconciliationRequired"};
};

}  // namespace tovaline::core
