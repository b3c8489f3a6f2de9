#pragma once
// The program layer's enumerations, numbered from 0 without gaps.

#include <cstdint>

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
