#pragma once
// What the program layer's sealed records share: the names under which their
// canonical texts write the enumerations (core/enum_names.hpp), and the checks
// of the fields several records hold.

#include <array>
#include <string>
#include <string_view>

#include "tovaline/core/enum_names.hpp"
#include "tovaline/program/enumerations.hpp"

namespace tovaline::core {

template <>
struct EnumNames<program::SourceKind> {
    static constexpr std::string_view kEnum = "ProgramSourceKind";
    static constexpr std::array<std::string_view, 3> kNames{"CanonicalJson", "CppBuilder", "JavaScript"};
};

template <>
struct EnumNames<program::ExecutionGuarantee> {
    static constexpr std::string_view kEnum = "ExecutionGuarantee";
    static constexpr std::array<std::string_view, 3> kNames{"Strict", "Recorded", "Unmanaged"};
};

template <>
struct EnumNames<program::ProgramTerminalStatus> {
    static constexpr std::string_view kEnum = "ProgramTerminalStatus";
    static constexpr std::array<std::string_view, 8> kNames{
        "Completed", "Interrupted", "Cancelled",       "BudgetExhausted",
        "TimedOut",  "Failed",      "AmbiguousEffect", "CheckpointIncompatible"};
};

template <>
struct EnumNames<program::ExecutableKind> {
    static constexpr std::string_view kEnum = "ExecutableKind";
    static constexpr std::array<std::string_view, 3> kNames{"Node", "Reducer", "Condition"};
};

}  // namespace tovaline::core

namespace tovaline::program::detail {

// std::invalid_argument "<where>: <field> ..." unless the value is a
// "sha256:<64 hex>" digest, or a text that is not empty.
void require_digest(std::string_view where, std::string_view field, std::string_view value);
void require_text(std::string_view where, std::string_view field, std::string_view value);

}  // namespace tovaline::program::detail
