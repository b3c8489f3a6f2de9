#pragma once
// Enumeration members as the canonical texts write them: by name, so a text
// stays readable and a byte that names no member is refused when sealing.

#include <array>
#include <string>
#include <string_view>

#include "tovaline/context/enumerations.hpp"
#include "tovaline/core/record_reader.hpp"

namespace tovaline::context::detail {

template <class E>
struct EnumNames;

template <>
struct EnumNames<RuntimeTrustClass> {
    static constexpr std::string_view kEnum = "RuntimeTrustClass";
    static constexpr std::array<std::string_view, 5> kNames{"UntrustedInput", "ModelOutput", "ToolOutput",
                                                            "Developer", "HostPolicy"};
};

template <>
struct EnumNames<ContextArtifactKind> {
    static constexpr std::string_view kEnum = "ContextArtifactKind";
    static constexpr std::array<std::string_view, 5> kNames{"RawHistory", "DerivedContext", "RequiredSkill",
                                                            "HookOutput", "HardConstraint"};
};

template <>
struct EnumNames<ContextPlacement> {
    static constexpr std::string_view kEnum = "ContextPlacement";
    static constexpr std::array<std::string_view, 2> kNames{"BeforeLatestUser", "AfterLatestUser"};
};

template <>
struct EnumNames<RuntimeGuaranteeProfile> {
    static constexpr std::string_view kEnum = "RuntimeGuaranteeProfile";
    static constexpr std::array<std::string_view, 3> kNames{"Legacy", "Recorded", "Strict"};
};

template <>
struct EnumNames<ProviderDispatchState> {
    static constexpr std::string_view kEnum = "ProviderDispatchState";
    static constexpr std::array<std::string_view, 6> kNames{"Unavailable", "Missing", "AdmittedPending",
                                                            "Succeeded",   "Failed",  "ReconciliationRequired"};
};

// The member's name; std::invalid_argument naming `where` for a value that is
// no member.
template <class E>
std::string_view name_of(E value, std::string_view where) {
    const auto number = static_cast<std::size_t>(value);
    if (number >= EnumNames<E>::kNames.size()) {
        throw std::invalid_argument(std::string(where) + ": " + std::to_string(number) + " is not a " +
                                    std::string(EnumNames<E>::kEnum));
    }
    return EnumNames<E>::kNames[number];
}

// The member named by a body's string member.
template <class E>
E read_member(core::RecordReader& reader, std::string_view name) {
    const std::string& text = reader.string(name);
    const auto& names = EnumNames<E>::kNames;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == text) return static_cast<E>(i);
    }
    reader.refuse(name, "names no " + std::string(EnumNames<E>::kEnum));
}

}  // namespace tovaline::context::detail
