#pragma once
// The limits of one compilation or run, and what a finished run consumed.
// Plain values; whoever takes a budget reads or copies it.

#include <cstdint>

namespace tovaline::program {

struct RunBudget {
    std::uint64_t wall_time_ms = 0;
    std::uint64_t model_tokens = 0;
    std::uint64_t monetary_microunits = 0;  // millionths of a currency unit
    std::uint32_t max_concurrency = 0;
    std::uint64_t max_program_operations = 0;
    std::uint64_t max_core_steps = 0;
    std::uint64_t max_dynamic_compiles = 0;
    std::uint32_t max_child_depth = 0;
    std::uint64_t max_total_children = 0;
};

struct ProgramUsage {
    std::uint64_t wall_time_ms = 0;
    std::uint64_t model_tokens = 0;
    std::uint64_t monetary_microunits = 0;
    std::uint64_t program_operations = 0;
    std::uint64_t core_steps = 0;
    std::uint32_t peak_concurrency = 0;
};

}  // namespace tovaline::program
