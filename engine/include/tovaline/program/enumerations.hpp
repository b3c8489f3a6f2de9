#pragma once
// The program layer's enumerations, numbered from 0 without gaps.

#include <cstdint>
#include "tovaline/core/enum_table.hpp"

namespace tovaline::program {

// The form in which a program source was given.
enum class SourceKind : std::int32_t { CanonicalJson, CppBuilder, JavaScript };

// The guarantee under which an executable or a program version runs, from the
// strongest to none.
enum class ExecutionGuarantee : std::uint8_t { Strict, Recorded, Unmanaged };

// How a program run ended.
enum class ProgramTerminalStatus : std::uint8_t {
    Completed,
    Interrupted,
    Cancelled,
    BudgetExhausted,
    TimedOut,
    Failed,
    AmbiguousEffect,
    CheckpointIncompatible,
};

// What a registry snapshot entry is: a graph node type, a channel reducer or a
// branch condition.
enum class ExecutableKind : std::uint8_t { Node, Reducer, Condition };

}  // namespace tovaline::program

// The members' names, for canonical texts and the binding (core/enum_table.hpp).
namespace tovaline::core {

template <>
struct EnumTable<program::SourceKind> {
    using enum program::SourceKind;
    static constexpr std::string_view kEnum = "ProgramSourceKind";
    static constexpr std::array<EnumMember<program::SourceKind>, 3> kMembers{{
        {"CanonicalJson", CanonicalJson},
        {"CppBuilder", CppBuilder},
        {"JavaScript", JavaScript},
    }};
};

template <>
struct EnumTable<program::ExecutionGuarantee> {
    using enum program::ExecutionGuarantee;
    static constexpr std::string_view kEnum = "ExecutionGuarantee";
    static constexpr std::array<EnumMember<program::ExecutionGuarantee>, 3> kMembers{{
        {"Strict", Strict},
        {"Recorded", Recorded},
        {"Unmanaged", Unmanaged},
    }};
};

template <>
struct EnumTable<program::ProgramTerminalStatus> {
    using enum program::ProgramTerminalStatus;
    static constexpr std::string_view kEnum = "ProgramTerminalStatus";
    static constexpr std::array<EnumMember<program::ProgramTerminalStatus>, 8> kMembers{{
        {"Completed", Completed},
        {"Interrupted", Interrupted},
        {"Cancelled", Cancelled},
        {"BudgetExhausted", BudgetExhausted},
        {"TimedOut", TimedOut},
        {"Failed", Failed},
        {"AmbiguousEffect", AmbiguousEffect},
        {"CheckpointIncompatible", CheckpointIncompatible},
    }};
};

template <>
struct EnumTable<program::ExecutableKind> {
    using enum program::ExecutableKind;
    static constexpr std::string_view kEnum = "ExecutableKind";
    static constexpr std::array<EnumMember<program::ExecutableKind>, 3> kMembers{{
        {"Node", Node},
        {"Reducer", Reducer},
        {"Condition", Condition},
    }};
};

}  // namespace tovaline::core
