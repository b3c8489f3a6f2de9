#pragma once
// Compiles a JavaScript program source into a sealed bundle: the script runs
// once in the sandbox as a graph builder, and every graph it defines is checked
// against the registry snapshot and the graph compiler, then sealed by hash.
// The same source, snapshot and configuration give the same bundle.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tovaline/core/cancel_token.hpp"
#include "tovaline/program/budget.hpp"
#include "tovaline/program/program_bundle.hpp"
#include "tovaline/program/program_source.hpp"
#include "tovaline/program/registry_snapshot.hpp"

namespace tovaline::program {

struct ProgramCompilerConfig {
    std::string compiler_build_id;
    std::uint64_t memory_limit_bytes = 0;  // heap of the script
    std::uint64_t stack_limit_bytes = 0;   // native stack of the script
    std::uint64_t max_operations = 0;      // builder calls
    std::uint64_t wall_time_limit_ms = 0;  // how long the script may run
    std::uint64_t max_output_bytes = 0;    // the source text, and the definitions the script hands over
    std::string configuration_date;
    std::string engine_build_digest;
    std::string engine_configuration;
    std::string seal_version;
    std::uint32_t min_schema_version = 0;  // the definition language versions a program may build
    std::uint32_t max_schema_version = 0;
};

// The configuration every compiler of the module gets, for one build id.
ProgramCompilerConfig make_program_compiler_config(std::string compiler_build_id);

// A source that does not compile, with what was wrong, in source order.
class ProgramCompileError : public std::runtime_error {
public:
    explicit ProgramCompileError(std::vector<ProgramDiagnostic> diagnostics);
    const std::vector<ProgramDiagnostic>& diagnostics() const noexcept { return diagnostics_; }

private:
    std::vector<ProgramDiagnostic> diagnostics_;
};

// "Program compilation failed", then one line per diagnostic: code, location, message.
std::string format_compile_error(const ProgramCompileError& error);

class ProgramCompiler {
public:
    // std::invalid_argument for an empty build id or a limit of 0.
    ProgramCompiler(RegistrySnapshot registry, ProgramCompilerConfig config);

    // ProgramCompileError when the source does not compile. A budget can only
    // tighten the limits: its wall time and its program operations, where not 0.
    // Cancelling `cancel` (may be null) stops a running compilation:
    // core::CancelledException.
    ProgramBundle compile(const ProgramSource& source) const;
    ProgramBundle compile(const ProgramSource& source, const RunBudget& budget,
                          const std::shared_ptr<core::CancelToken>& cancel = nullptr) const;

    const RegistrySnapshot& registry() const noexcept { return registry_; }
    const ProgramCompilerConfig& config() const noexcept { return config_; }

private:
    ProgramBundle compile_within(const ProgramSource& source, std::uint64_t wall_time_ms, std::uint64_t max_operations,
                                 const std::shared_ptr<core::CancelToken>& cancel) const;

    RegistrySnapshot registry_;
    ProgramCompilerConfig config_;
};

}  // namespace tovaline::program
