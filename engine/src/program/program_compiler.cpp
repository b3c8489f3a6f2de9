/*
 * Turns a JavaScript program source into a sealed ProgramBundle. The source runs in the sandbox
 * after the graph builder script, which hands back JSON text listing each define() call and an
 * optional entry. That text is parsed under a depth bound. Each definition is checked for being an
 * object under its own name, for executables known to the registry snapshot, and for passing the
 * graph compiler, and the weakest execution guarantee among the definitions is kept. All problems
 * are gathered and thrown together as one ProgramCompileError, and only a program with none is
 * sealed.
 */
#include "tovaline/program/program_compiler.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "definition_executables.hpp"
#include "javascript_sandbox.hpp"
#include "graph_builder_script.hpp"
#include "tovaline/core/cancelled_exception.hpp"
#include "tovaline/core/canonical_record.hpp"
#include "tovaline/core/message_text.hpp"

namespace tovaline::program {
namespace {

// Identifies the JavaScript engine build this configuration is written for.
constexpr const char* kEngineBuildDigest = "sha256:5b1d6c0e9a7f4e2c8d3b6a1f0e9c8b7a6d5e4f3c2b1a09f8e7d6c5b4a3928170";

// A definition sits one level deeper in a sealed bundle than in the builder's
// text ({"definitions": [{"definition": ...}]}), where it starts at this depth.
constexpr std::size_t kMaxBuiltDepth = core::kMaxCanonicalDepth - 1;
// For example, if kMaxCanonicalDepth were 64, built text could nest 63 levels and the depth error
// would report 60 levels for a definition.
constexpr std::size_t kBuiltDefinitionDepth = 3;

std::string location_of(const std::string& source_id, std::uint32_t line, std::uint32_t column) {
    if (line == 0) return source_id;
    return source_id + ":" + std::to_string(line) + ":" + std::to_string(column);
}

// Starts from the generic script_error code and refines it by failure kind; Syntax and the limit
// kinds get their own codes, and Thrown keeps script_error unless the message matches one of the
// unavailable names.
ProgramDiagnostic diagnose_failure(const SandboxFailure& failure, const std::string& source_id) {
    ProgramDiagnostic diagnostic{"script_error", failure.message, location_of(source_id, failure.line, failure.column),
                                 json()};
    switch (failure.kind) {
    case SandboxFailure::Kind::Syntax:
        diagnostic.code = "syntax_error";
        break;
    case SandboxFailure::Kind::WallTime:
    case SandboxFailure::Kind::Memory:
    case SandboxFailure::Kind::Recursion:
    case SandboxFailure::Kind::Cancelled:  // thrown as cancelled before it is diagnosed
        diagnostic.code = "limit_exceeded";
        break;
    case SandboxFailure::Kind::Thrown:
        // The whole message text is compared, so a ReferenceError worded differently, or one for a
        // name outside the list, stays script_error.
        for (const std::string& name : unavailable_names()) {
            if (failure.message == "ReferenceError: " + name + " is not defined") {
                diagnostic.code = "unavailable";
                diagnostic.message = "'" + name + "' is not available to programs: they have no file, "
                                     "operating system, module or network access";
                diagnostic.witness = name;
            }
        }
        break;
    }
    return diagnostic;
}

// Checks one definition against the snapshot and the graph compiler; what it
// finds goes to `diagnostics`. Returns the weakest guarantee it uses.
ExecutionGuarantee check_definition(const RegistrySnapshot& registry, const json& definition,
                                    const std::string& source_id, std::vector<ProgramDiagnostic>& diagnostics) {
    // Starts at Strict and is raised with std::max, so the enumerator declared later counts as
    // weaker and a single weaker manifest sets the result.
    ExecutionGuarantee guarantee = ExecutionGuarantee::Strict;
    // Counting the diagnostics already present lets only the ones this definition adds decide
    // whether the graph compiler is asked.
    const std::size_t before = diagnostics.size();
    auto uses = [&](const ExecutableManifest& manifest) {
        guarantee = std::max(guarantee, manifest.execution_guarantee);
    };
    auto refuse = [&](const char* code, const std::string& what, const std::string& name) {
        diagnostics.push_back({code, what + " " + core::quote(name) + " is not in the registry snapshot", source_id, json(name)});
    };
    // An absent name gives an empty string, which then appears quoted in the invalid_definition
    // message.
    const std::string graph_name = definition.value("name", std::string());
    for_each_executable(definition, [&](ExecutableKind kind, const std::string& name) {
        switch (kind) {
        case ExecutableKind::Node:
            if (const RegisteredNode* entry = registry.node(name)) uses(entry->manifest);
            else refuse("unknown_node_type", "node type", name);
            break;
        case ExecutableKind::Reducer:
            if (const RegisteredReducer* entry = registry.reducer(name)) uses(entry->manifest);
            else if (!is_builtin_reducer(name)) refuse("unknown_reducer", "reducer", name);
            break;
        case ExecutableKind::Condition:
            if (const RegisteredCondition* entry = registry.condition(name)) uses(entry->manifest);
            else refuse("unknown_condition", "condition", name);
            break;
        }
    });
    // Once unknown executables are reported, the graph compiler is not asked, so a definition gets
    // either registry diagnostics or one invalid_definition, never both.
    if (diagnostics.size() != before) return guarantee;
    try {
        // Any std::exception from the graph compiler becomes a single invalid_definition
        // diagnostic naming the graph and quoting the exception text.
        examine_definition(definition);
    } catch (const std::exception& error) {
        diagnostics.push_back({"invalid_definition", "graph " + core::quote(graph_name) + ": " + error.what(), source_id,
                               json(graph_name)});
    }
    return guarantee;
}

}  // namespace

// Fixed limits: 32 MiB of heap, 512 KiB of stack, one million operations, one minute of wall time,
// and 16 MiB of output, which compile_within also applies to the source text. The strings describe
// the engine build and the engine facilities left disabled.
ProgramCompilerConfig make_program_compiler_config(std::string compiler_build_id) {
    ProgramCompilerConfig config;
    config.compiler_build_id = std::move(compiler_build_id);
    config.memory_limit_bytes = 33554432;
    config.stack_limit_bytes = 524288;
    config.max_operations = 1000000;
    config.wall_time_limit_ms = 60000;
    config.max_output_bytes = 16777216;
    config.configuration_date = "2026-06-04";
    config.engine_build_digest = kEngineBuildDigest;
    config.engine_configuration =
        "CONFIG_VERSION=2026-06-04;QUICKJS_LIBC=disabled;STD_OS=disabled;DYNAMIC_MODULES=disabled";
    config.seal_version = "sealed-v1";
    config.min_schema_version = 1;
    config.max_schema_version = 1;
    return config;
}

ProgramCompileError::ProgramCompileError(std::vector<ProgramDiagnostic> diagnostics)
    : std::runtime_error("Program compilation failed"), diagnostics_(std::move(diagnostics)) {}

// Adds one line per diagnostic under the fixed headline, in the form code, location, colon,
// message.
std::string format_compile_error(const ProgramCompileError& error) {
    std::string message = "Program compilation failed";
    for (const ProgramDiagnostic& diagnostic : error.diagnostics())
        message += "\n" + diagnostic.code + " " + diagnostic.location + ": " + diagnostic.message;
    return message;
}

ProgramCompiler::ProgramCompiler(RegistrySnapshot registry, ProgramCompilerConfig config)
    : registry_(std::move(registry)), config_(std::move(config)) {
    // Zero limits are refused here, and budgets can only tighten the remaining limits, never
    // loosen them.
    if (config_.compiler_build_id.empty()) throw std::invalid_argument("the compiler build id is empty");
    if (config_.memory_limit_bytes == 0 || config_.stack_limit_bytes == 0 || config_.max_operations == 0 ||
        config_.wall_time_limit_ms == 0 || config_.max_output_bytes == 0)
        throw std::invalid_argument("a program compiler's limits must not be 0");
}

ProgramBundle ProgramCompiler::compile(const ProgramSource& source) const {
    // Without a budget, the configured wall time and operation limits apply as they are, and no
    // token can cancel the compile.
    return compile_within(source, config_.wall_time_limit_ms, config_.max_operations, nullptr);
}

ProgramBundle ProgramCompiler::compile(const ProgramSource& source, const RunBudget& budget,
                                       const std::shared_ptr<core::CancelToken>& cancel) const {
    // A budget value of 0 means no budget limit, so the configured value stays; otherwise the
    // smaller wins. With 60000 ms configured, a budget of 5000 gives 5000 and one of 90000 gives
    // 60000. Memory, stack and output limits are not budgeted.
    auto tighten = [](std::uint64_t limit, std::uint64_t budget_value) {
        return budget_value == 0 ? limit : std::min(limit, budget_value);
    };
    return compile_within(source, tighten(config_.wall_time_limit_ms, budget.wall_time_ms),
                          tighten(config_.max_operations, budget.max_program_operations), cancel);
}

ProgramBundle ProgramCompiler::compile_within(const ProgramSource& source, std::uint64_t wall_time_ms,
                                              std::uint64_t max_operations,
                                              const std::shared_ptr<core::CancelToken>& cancel) const {
    const std::string& source_id = source.source_id();
    // Other source kinds fail with a single unsupported_source diagnostic before anything runs.
    if (source.kind() != SourceKind::JavaScript)
        throw ProgramCompileError({{"unsupported_source", "only JavaScript sources compile", source_id, json()}});
    const std::string text = source.document().value("text", std::string());
    // The output bound also caps the source size; a document with no text member compiles as an
    // empty program.
    if (text.size() > config_.max_output_bytes)
        throw ProgramCompileError({{"limit_exceeded", "the source is larger than " +
                                    std::to_string(config_.max_output_bytes) + " bytes", source_id, json()}});

    std::string installer = kGraphBuilderScript;
    // The 16 characters replaced are exactly the placeholder's, and the decimal operation limit
    // takes their place before the script runs.
    installer.replace(installer.find("%MAX_OPERATIONS%"), 16, std::to_string(max_operations));
    // Only memory, stack and wall time go to the sandbox as limits; the operation limit reaches it
    // solely through the substituted builder script.
    const SandboxOutcome outcome = run_in_sandbox(
        installer, source_id, text, {config_.memory_limit_bytes, config_.stack_limit_bytes, wall_time_ms}, cancel);
    // A cancelled sandbox run is not a compile error: it leaves as CancelledException carrying the
    // token's reason, which is why diagnose_failure never sees it.
    if (!outcome.ok && outcome.failure.kind == SandboxFailure::Kind::Cancelled)
        throw core::CancelledException(std::string(core::RUN_CANCELLED_PREFIX) + "while compiling " +
                                       core::quote(source_id), cancel->reason());
    if (!outcome.ok) throw ProgramCompileError({diagnose_failure(outcome.failure, source_id)});
    // The builder's JSON text is held to the same byte bound as the source.
    if (outcome.value.size() > config_.max_output_bytes)
        throw ProgramCompileError({{"limit_exceeded", "the definitions are larger than " +
                                    std::to_string(config_.max_output_bytes) + " bytes", source_id, json()}});

    json built;
    try {
        // The depth-limited parse runs first; only when it fails is the text parsed again without
        // the bound, to tell an invalid string apart from excess depth.
        built = parse_json(outcome.value, kMaxBuiltDepth);
    } catch (const JSONTextError&) {
        // The builder's own text is well formed but for strings the language
        // allows and Unicode does not, so a text any deeper parser reads is too deep.
        if (parse_json_or_discarded(outcome.value).is_discarded())
            throw ProgramCompileError({{"invalid_definition",
                                        "a definition holds a string that is not valid Unicode (a lone surrogate)",
                                        source_id, json()}});
        throw ProgramCompileError({{"limit_exceeded",
                                    "a definition is nested deeper than " +
                                        std::to_string(kMaxBuiltDepth - kBuiltDefinitionDepth) + " levels",
                                    source_id, json()}});
    }
    std::vector<ProgramDiagnostic> diagnostics;
    ProgramBundleData data;
    data.source_kind = SourceKind::JavaScript;
    data.source_hash = source.source_hash();
    data.registry_fingerprint = registry_.fingerprint();
    data.compiler_build_id = config_.compiler_build_id;
    // Definitions are checked in the order they were defined, and a rejected one is skipped while
    // the rest are still checked, so one error list covers the whole program.
    for (const json& entry : built["definitions"]) {
        const json& definition = entry["definition"];
        // The builder copies what define() is given, but a program can make
        // anything pass for a builder: a definition must still be an object
        // that carries the name it was defined under.
        const std::string name = entry["name"].get<std::string>();
        if (!definition.is_object() || member(definition, "name") != entry["name"]) {
            diagnostics.push_back({"invalid_definition",
                                   "graph " + core::quote(name) + " was handed over as something other than its definition",
                                   source_id, json(name)});
            continue;
        }
        // The bundle's guarantee is the weakest over all kept definitions, starting from the
        // data's default.
        data.execution_guarantee =
            std::max(data.execution_guarantee, check_definition(registry_, definition, source_id, diagnostics));
        // The empty hash is computed by the bundle's prepare when create seals the data.
        data.sealed_core_definitions.push_back({name, "", definition});
    }
    // This fires only when define was never called, not when every definition was rejected, since
    // rejected ones are still listed in the built text.
    if (built["definitions"].empty())
        diagnostics.push_back({"no_definition", "the program defines no graph: call define(graph)", source_id, json()});
    // A named entry must match a kept definition; without one, the first kept definition becomes
    // the entry, which satisfies the bundle's rule for entry_definition.
    if (built["entry"].is_string()) {
        data.entry_definition = built["entry"].get<std::string>();
        const bool known = std::ranges::any_of(data.sealed_core_definitions,
                                               [&](const auto& d) { return d.name == data.entry_definition; });
        if (!known)
            diagnostics.push_back({"unknown_entry", "entry names no defined graph", source_id,
                                   json(data.entry_definition)});
    } else if (!data.sealed_core_definitions.empty()) {
        data.entry_definition = data.sealed_core_definitions.front().name;
    }
    // Every diagnostic is thrown at once, and nothing is sealed if there is any.
    if (!diagnostics.empty()) throw ProgramCompileError(std::move(diagnostics));
    try {
        return ProgramBundle::create(std::move(data));
    } catch (const std::invalid_argument& error) {
        // Every part was checked above: what is left is a bound of sealed records.
        throw ProgramCompileError({{"limit_exceeded", std::string("the bundle cannot be sealed: ") + error.what(),
                                    source_id, json()}});
    }
}

}  // namespace tovaline::program
