#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "program/program_test_registry.hpp"
#include "tovaline/core/cancelled_exception.hpp"
#include "tovaline/graph/node_factory.hpp"
#include "tovaline/program/program_compiler.hpp"

using namespace tovaline;
using namespace tovaline::program;

namespace {

ProgramCompiler compiler() { return ProgramCompiler(test_support::test_snapshot(), make_program_compiler_config("test-build")); }

ProgramSource source(const std::string& text) { return ProgramSource::from_javascript("prog.js", text, {}, {}, {}); }

const char* kProgram = R"js(
const g = graph("main")
  .channel("total", {reducer: "compiler_test_sum", default: 0})
  .node("a", "compiler_test_pass", {k: 1})
  .node("b", "compiler_test_pass")
  .edge(START, "a")
  .route("a", "compiler_test_route", {done: "b"})
  .edge("b", END);
define(g);
)js";

TEST(ProgramCompiler, CompilesDeterministically) {
    const ProgramBundle first = compiler().compile(source(kProgram));
    const ProgramBundle second = compiler().compile(source(kProgram));
    EXPECT_EQ(first.id(), second.id());
    ASSERT_EQ(first.sealed_core_definitions().size(), 1u);
    EXPECT_EQ(first.entry_definition(), "main");
    const json definition = first.sealed_core_definitions()[0].definition;
    EXPECT_EQ(definition["nodes"]["a"]["config"], (json{{"k", 1}}));
    EXPECT_EQ(definition["edges"][1]["routes"]["done"], "b");
    EXPECT_EQ(first.compiler_build_id(), "test-build");
}

struct FailureCase {
    const char* name;
    std::string text;
    const char* code;
    const char* message_part;
    // Short only for the runaway loop: the memory and stack cases must meet their
    // own limit first, however slowly a loaded machine runs them.
    std::uint64_t wall_time_ms = 10'000;
};

class ProgramCompilerFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ProgramCompilerFailure, ReportsOneDiagnostic) {
    const FailureCase& c = GetParam();
    RunBudget budget;
    budget.wall_time_ms = c.wall_time_ms;
    try {
        compiler().compile(source(c.text), budget);
        FAIL() << "compiled";
    } catch (const ProgramCompileError& error) {
        ASSERT_EQ(error.diagnostics().size(), 1u) << format_compile_error(error);
        EXPECT_EQ(error.diagnostics()[0].code, c.code) << format_compile_error(error);
        EXPECT_NE(format_compile_error(error).find(c.message_part), std::string::npos) << format_compile_error(error);
        EXPECT_EQ(format_compile_error(error).rfind("Program compilation failed\n", 0), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProgramCompilerFailure,
    ::testing::Values(
        FailureCase{"syntax", "define(graph(\"x\"", "syntax_error", "prog.js:1:"},
        FailureCase{"import", "import fs from 'fs';", "syntax_error", "import"},
        FailureCase{"dynamic_import", "import('fs'); define(graph('g'));", "script_error", "never handled"},
        FailureCase{"require", "require('fs');", "unavailable", "'require' is not available"},
        FailureCase{"std", "std.open('x');", "unavailable", "'std'"},
        FailureCase{"os", "os.exec(['ls']);", "unavailable", "'os'"},
        FailureCase{"date", "Date.now();", "unavailable", "'Date'"},
        FailureCase{"unknown_node", "define(graph('g').node('a', 'nope').edge(START, 'a').edge('a', END));",
                    "unknown_node_type", "node type 'nope'"},
        FailureCase{"unknown_reducer",
                    "define(graph('g').channel('c', {reducer: 'nope'}).node('a', 'compiler_test_pass')"
                    ".edge(START, 'a').edge('a', END));",
                    "unknown_reducer", "reducer 'nope'"},
        FailureCase{"nothing_defined", "const x = 1;", "no_definition", "defines no graph"},
        FailureCase{"runaway_loop", "for (;;) {}", "limit_exceeded", "longer than its limit of 300 ms", 300},
        FailureCase{"memory_bomb_objects", "const a = []; for (;;) a.push({n: a.length, s: [1, 2, 3]});",
                    "limit_exceeded", "memory limit of 33554432 bytes"},
        FailureCase{"memory_bomb_strings", "const a = []; for (;;) a.push('x'.repeat(1 << 20) + a.length);",
                    "limit_exceeded", "memory limit of 33554432 bytes"},
        FailureCase{"memory_bomb_buffers", "const a = []; for (;;) a.push(new Float64Array(1 << 20));",
                    "limit_exceeded", "memory limit of 33554432 bytes"},
        FailureCase{"memory_bomb_property_names",
                    "const o = {}; for (let i = 0;; i++) o['k'.repeat(1 << 16) + i] = i;", "limit_exceeded",
                    "memory limit of 33554432 bytes"},
        FailureCase{"memory_bomb_doubling", "let s = 'x'; for (;;) s = s + s;", "limit_exceeded", "memory limit"},
        FailureCase{"deep_recursion", "function f(n) { return f(n + 1) + 1; } f(0);", "limit_exceeded",
                    "stack limit"},
        // A program can reach the builder's constructor and make anything pass as a builder:
        // what it hands over is checked again.
        FailureCase{"builder_spoofed_shape",
                    "Object.defineProperty(Object.getPrototypeOf(graph('x')).constructor, Symbol.hasInstance,"
                    " {value: () => true});"
                    "define({definition() { return {name: 'g', toJSON() { return 5; }}; }});",
                    "invalid_definition", "graph 'g' was handed over as something other than its definition"},
        FailureCase{"builder_spoofed_rename",
                    "Object.defineProperty(Object.getPrototypeOf(graph('x')).constructor, Symbol.hasInstance,"
                    " {value: () => true});"
                    "const d = graph('g').node('a', 'compiler_test_pass').edge(START, 'a').edge('a', END).definition();"
                    "define({definition() { return d; }}); d.name = 'other';",
                    "invalid_definition", "graph 'g' was handed over as something other than its definition"},
        // What the program builds must fit a sealed bundle, which bounds depth and size.
        FailureCase{"definition_too_deep",
                    "let c = 1; for (let i = 0; i < 70; i++) c = {k: c};"
                    "define(graph('g').node('a', 'compiler_test_pass', c).edge(START, 'a').edge('a', END));",
                    "limit_exceeded", "nested deeper than"},
        FailureCase{"lone_surrogate",
                    "define(graph('g').node('a', 'compiler_test_pass', {text: '\\ud800'}).edge(START, 'a')"
                    ".edge('a', END));",
                    "invalid_definition", "not valid Unicode"},
        FailureCase{"invalid_graph", "define(graph('g').node('a', 'compiler_test_pass').edge(START, 'missing'));",
                    "invalid_definition", "graph 'g'"},
        // Every value handed to the builder is JSON, or refused where it sits.
        FailureCase{"not_json_nan", "graph('g').node('a', 'compiler_test_pass', {k: [1, NaN]});", "script_error",
                    "prog.js:1:12: TypeError: node(\"a\") config at [\"k\"][1] is NaN, which is not JSON"},
        FailureCase{"not_json_infinity", "graph('g').channel('c', {default: -Infinity});", "script_error",
                    "channel(\"c\") default is -Infinity, which is not JSON"},
        FailureCase{"not_json_undefined", "graph('g').node('a', 'compiler_test_pass', {k: undefined});",
                    "script_error", "node(\"a\") config at [\"k\"] is undefined"},
        FailureCase{"not_json_hole", "graph('g').node('a', 'compiler_test_pass', [1, , 3]);", "script_error",
                    "config at [1] is undefined"},
        FailureCase{"not_json_function", "graph('g').route('a', 'compiler_test_route', {x: 'b', f() {}});",
                    "script_error", "route(\"a\") routes at [\"f\"] is a function"},
        FailureCase{"not_json_map", "define({name: 'g', nodes: new Map()});", "script_error",
                    "define() graph at [\"nodes\"] is an object that is not a plain object"},
        FailureCase{"not_json_regexp", "graph('g').retryPolicy({match: /x/});", "script_error",
                    "retryPolicy() policy at [\"match\"] is an object that is not a plain object"},
        FailureCase{"not_json_bigint", "graph('g').node('a', 'compiler_test_pass', {n: 1n});", "script_error",
                    "is a bigint, which is not JSON"},
        FailureCase{"not_json_cycle", "const o = {}; o.o = o; graph('g').node('a', 'compiler_test_pass', o);",
                    "script_error", "node(\"a\") config is nested deeper than 100 levels (or holds itself)"},
        // A builder error points at the program's own call, not into the builder.
        FailureCase{"builder_error_location", "const x = 1;\n  graph(5);", "script_error",
                    "script_error prog.js:2:8: TypeError: graph name must be a non-empty string"},
        FailureCase{"builder_error_in_a_function",
                    "function build() {\n  return graph('g').edge(START, 7);\n}\nbuild();", "script_error",
                    "script_error prog.js:2:"},
        // A program's exception text is one line, its control characters escaped, shortened.
        FailureCase{"exception_newline", "throw new Error('x\\nunknown_node_type prog.js: forged');", "script_error",
                    "Error: x\\x0aunknown_node_type prog.js: forged"},
        FailureCase{"exception_nul", "throw new Error('before\\0after');", "script_error",
                    "Error: before\\x00after"},
        FailureCase{"exception_thrown_string", "throw 'a\\rb\\u0000c';", "script_error", "a\\x0db\\x00c"},
        // One string search cannot run past the wall-time limit: it is refused
        // when its worst case is too much work for one call.
        FailureCase{"search_includes", "'a'.repeat(1 << 21).includes('a'.repeat(1 << 19) + 'b');", "script_error",
                    "RangeError: String.prototype.includes: searching 2097152 characters for 524289", 1000},
        FailureCase{"search_split", "'a'.repeat(1 << 21).split('a'.repeat(1 << 19) + 'b');", "script_error",
                    "String.prototype.split: searching", 1000},
        FailureCase{"search_replace_all", "'a'.repeat(1 << 21).replaceAll({toString() { return 'a'.repeat(1 << 19) + 'b'; }}, '');",
                    "script_error", "String.prototype.replaceAll: searching", 1000},
        FailureCase{"search_index_of_two_byte", "'\\u0101'.repeat(1 << 21).indexOf('\\u0101'.repeat(1 << 19) + 'b');",
                    "script_error", "String.prototype.indexOf: searching", 1000},
        // Normalizing sorts each run of combining marks by insertion: a long
        // run, in one call the wall-time limit cannot stop, is refused.
        FailureCase{"normalize_long_mark_run",
                    "('a' + '\\u0300'.repeat(1 << 16) + '\\u0316'.repeat(1 << 16)).normalize('NFD');",
                    "script_error", "RangeError: String.prototype.normalize: a run of more than 64 combining marks", 1000},
        FailureCase{"locale_compare_long_mark_run",
                    "const a = '\\u0300'.repeat(1 << 16), b = '\\u0316'.repeat(1 << 16);"
                    "'x'.localeCompare({toString() { return 'a' + a + b; }});",
                    "script_error", "RangeError: String.prototype.localeCompare: a run of more than 64", 1000},
        // One builtin call cannot take more memory than the limit, however
        // cheaply its input was built: it fails before the allocation.
        FailureCase{"memory_one_call_upper_case", "'ab'.repeat(2 ** 29 - 3).toUpperCase();", "limit_exceeded",
                    "memory limit of 33554432 bytes"},
        FailureCase{"memory_one_call_two_byte", "'\\u0101b'.repeat(2 ** 29 - 3).toUpperCase();", "limit_exceeded",
                    "memory limit of 33554432 bytes"},
        FailureCase{"memory_one_call_buffer", "new Float64Array(1 << 28).fill(1);", "limit_exceeded",
                    "memory limit of 33554432 bytes"},
        FailureCase{"memory_caught_refusal",
                    "try { 'ab'.repeat(2 ** 29 - 3).toLowerCase(); } catch (e) {}"
                    "define(graph('g').node('a', 'compiler_test_pass').edge(START, 'a').edge('a', END));",
                    "limit_exceeded", "memory limit of 33554432 bytes"},
        // Promise reactions run, to the end and under the same limits, before the result is read.
        FailureCase{"promise_rejected_late", "(async () => { await 0; throw new Error('late'); })();",
                    "script_error", "never handled"},
        // Whichever limit comes first stops it: on a loaded machine the chain
        // may fill its memory before the watchdog's turn comes.
        FailureCase{"promise_endless_chain", "function again() { return Promise.resolve().then(again); } again();",
                    "limit_exceeded", "limit of", 300}),
    [](const auto& info) { return std::string(info.param.name); });

// The memory limit is the script's own: another thread of the process taking
// far more than the limit while a compile runs changes nothing.
TEST(ProgramCompiler, MemoryLimitIgnoresOtherThreads) {
    constexpr std::size_t kOtherThreadBytes = 200u << 20;
    std::atomic<bool> compiling{true};
    std::atomic<bool> held{false};
    std::thread other([&] {
        // Starts once the compile has: memory held before it would be part of its starting point.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto memory = std::make_unique_for_overwrite<char[]>(kOtherThreadBytes);
        for (std::size_t at = 0; at < kOtherThreadBytes; at += 4096) memory[at] = 1;  // resident, not only reserved
        held = true;
        while (compiling) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    // Runs for many watchdog ticks and keeps a few hundred KiB of its own.
    const std::string busy_program = std::string(R"js(
const kept = [];
for (let i = 0; i < 1000; i++) kept.push('item ' + i);
let sum = 0;
for (let i = 0; i < 200000000; i++) sum = (sum + i) % 1000003;
)js") + kProgram;
    std::string failure;
    try {
        compiler().compile(source(busy_program));
    } catch (const ProgramCompileError& error) {
        failure = format_compile_error(error);
    }
    compiling = false;
    other.join();
    EXPECT_EQ(failure, "");
    EXPECT_TRUE(held.load()) << "the compile ended before the other thread held its memory";
}

// One regular-expression call taking many watchdog ticks (the engine restarts
// a match it interrupts) completes when it fits the wall time, and ends with
// the wall-time limit, not a stack report, when it does not.
struct LongMatchCase {
    const char* name;
    std::string text;
};

class ProgramCompilerLongMatch : public ::testing::TestWithParam<LongMatchCase> {};

TEST_P(ProgramCompilerLongMatch, CompletesWithinWallTime) {
    RunBudget budget;
    budget.wall_time_ms = 60'000;
    EXPECT_NO_THROW(compiler().compile(source(GetParam().text + kProgram), budget));
}

TEST_P(ProgramCompilerLongMatch, EndsAtWallTime) {
    RunBudget budget;
    budget.wall_time_ms = 20;
    // Repeated, so that the program outlives its limit even on a fast machine.
    const std::string text = "for (let i = 0; i < 1000; i++) { " + GetParam().text + " }" + kProgram;
    try {
        compiler().compile(source(text), budget);
        FAIL() << "compiled";
    } catch (const ProgramCompileError& error) {
        ASSERT_EQ(error.diagnostics().size(), 1u) << format_compile_error(error);
        EXPECT_EQ(error.diagnostics()[0].code, "limit_exceeded") << format_compile_error(error);
        EXPECT_NE(format_compile_error(error).find("longer than its limit of 20 ms"), std::string::npos)
            << format_compile_error(error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProgramCompilerLongMatch,
    ::testing::Values(
        LongMatchCase{"lookbehind", "if (/(?<=a{32})b/.test('a'.repeat(1 << 22))) throw new Error('matched');"},
        LongMatchCase{"no_match", "if (/a+b/.test(('a'.repeat(31) + 'c').repeat(1 << 18))) throw new Error('matched');"}),
    [](const auto& info) { return std::string(info.param.name); });

// Memory a program lets go of is not held against it, however much it went through.
TEST(ProgramCompiler, ShortLivedMemoryIsNotKept) {
    EXPECT_NO_THROW(compiler().compile(source(std::string(R"js(
let total = 0;
for (let i = 0; i < 400; i++) {
  const text = 'y'.repeat(1 << 20) + i;
  const numbers = new Float64Array(1 << 17);
  const objects = [];
  for (let j = 0; j < 1000; j++) objects.push({j, text: text.slice(j, j + 8)});
  total += text.length + numbers.length + objects.length;
}
)js") + kProgram)));
}

// Runs of combining marks up to the bound normalize and compare as usual,
// however many of them a text holds.
TEST(ProgramCompiler, ShortMarkRunsNormalize) {
    EXPECT_NO_THROW(compiler().compile(source(std::string(R"js(
const run = '\u0316\u0300'.repeat(32), text = ('a' + run).repeat(1 << 12);
const sorted = ('a' + '\u0316'.repeat(32) + '\u0300'.repeat(32)).repeat(1 << 12);
if (text.normalize('NFD') !== sorted || text.localeCompare(sorted) !== 0 || 'a\u0300'.normalize() !== '\u00e0')
  throw new Error('normalized wrongly');
)js") + kProgram)));
}

// A compiler given room beyond what a sealed bundle holds reports the bundle's bound.
TEST(ProgramCompiler, DefinitionsMustFitASealedBundle) {
    ProgramCompilerConfig config = make_program_compiler_config("test-build");
    config.memory_limit_bytes = 512u << 20;
    config.max_output_bytes = 64u << 20;
    const ProgramCompiler roomy(test_support::test_snapshot(), config);
    try {
        roomy.compile(source("define(graph('g').node('a', 'compiler_test_pass', {big: 'x'.repeat(17 << 20)})"
                             ".edge(START, 'a').edge('a', END));"));
        FAIL() << "compiled";
    } catch (const ProgramCompileError& error) {
        EXPECT_EQ(error.diagnostics().at(0).code, "limit_exceeded") << format_compile_error(error);
        EXPECT_NE(format_compile_error(error).find("exceeds the limit of 16777216 bytes"), std::string::npos) << format_compile_error(error);
    }
}

// A subgraph node runs whatever its nested graph names: what that graph uses
// must be in the snapshot too, though the process could make it.
TEST(ProgramCompiler, NestedGraphsUseOnlyTheSnapshot) {
    graph::NodeFactory::instance().register_type("compiler_test_unlisted", test_support::pass_node_factory());
    RegistrySnapshotBuilder builder = test_support::test_snapshot_builder();
    builder.add_node(test_support::test_manifest(ExecutableKind::Node, "subgraph"),
                     [](const std::string& name, const json& config, const graph::NodeContext& context) {
                         return graph::NodeFactory::instance().create("subgraph", name, config, context);
                     },
                     json{{"type", "object"}}, json::object(), {});
    const ProgramCompiler nesting(std::move(builder).build(), make_program_compiler_config("test-build"));
    auto nested_program = [](const std::string& inner_type) {
        return "const inner = graph('inner').node('x', '" + inner_type + R"js(').edge(START, 'x').edge('x', END);
define(graph('outer').node('s', 'subgraph', {graph: inner.definition()}).edge(START, 's').edge('s', END));
)js";
    };
    EXPECT_NO_THROW(nesting.compile(source(nested_program("compiler_test_pass"))));
    try {
        nesting.compile(source(nested_program("compiler_test_unlisted")));
        FAIL() << "compiled";
    } catch (const ProgramCompileError& error) {
        EXPECT_EQ(format_compile_error(error),
                  "Program compilation failed\nunknown_node_type prog.js: node type 'compiler_test_unlisted' is not "
                  "in the registry snapshot");
    }
}

// Every thread of this test program carries 1 MiB of thread-local storage, which
// the C library keeps at the top of the thread's stack (the thread sanitizer
// keeps even more there): the stack limit is the script's own all the same.
thread_local volatile char thread_storage[1 << 20];

TEST(ProgramCompiler, StackLimitIsTheScriptsOwn) {
    thread_storage[0] = 1;
    EXPECT_NO_THROW(compiler().compile(source(std::string("function f(n) { return n === 0 ? 0 : f(n - 1) + 1; } f(200);") +
                                              kProgram)));
}

TEST(ProgramCompiler, CancellingStopsTheCompile) {
    auto cancel = std::make_shared<core::CancelToken>();
    std::thread canceller([cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cancel->cancel();
    });
    EXPECT_THROW(compiler().compile(source("for (;;) {}"), RunBudget{}, cancel), core::CancelledException);
    canceller.join();
    EXPECT_THROW(compiler().compile(source(kProgram), RunBudget{}, cancel), core::CancelledException);
    EXPECT_NO_THROW(compiler().compile(source(kProgram), RunBudget{}, std::make_shared<core::CancelToken>()));
}

TEST(ProgramCompiler, BudgetTightensOperations) {
    RunBudget budget;
    budget.max_program_operations = 3;
    EXPECT_THROW(compiler().compile(source(kProgram), budget), ProgramCompileError);
    budget.max_program_operations = 0;  // 0 leaves the limit as configured
    EXPECT_NO_THROW(compiler().compile(source(kProgram), budget));
}

TEST(ProgramCompiler, SandboxIsFreshForEveryJob) {
    EXPECT_THROW(compiler().compile(source("globalThis.leak = 1; throw new Error('x');")), ProgramCompileError);
    EXPECT_NO_THROW(compiler().compile(source(std::string("if (typeof leak !== 'undefined') throw 1;") + kProgram)));
}

}  // namespace
