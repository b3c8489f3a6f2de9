/*
 * Tests the program pipeline from source to finished run. A Host wires a compiler, catalog and
 * runtime around the test registry. JavaScript text is compiled to a bundle, admitted for owner
 * "owner" under a profile and policy, then run, resumed or started on the runtime. The runtime
 * tests check terminal status, the reduced "total" output, step usage, recorded transitions and
 * attempt numbering across interrupt and resume. The catalog tests rebuild bundles by hand with
 * ProgramBundle::create to show that admission re-checks a claimed guarantee and the graphs
 * themselves. The last tests cover destroying a runtime that still has queued runs, and the
 * thread-count bounds of RuntimeConfig.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "program/program_test_registry.hpp"
#include "tovaline/checkpoint/in_memory_checkpoint_store.hpp"
#include "tovaline/graph/node_factory.hpp"
#include "tovaline/program/admission.hpp"
#include "tovaline/program/catalog.hpp"
#include "tovaline/program/program_compiler.hpp"
#include "tovaline/program/program_runtime.hpp"

using namespace tovaline;
using namespace tovaline::program;

namespace {

// One owner's compiler, catalog and runtime over the test registry; the policy
// allows the capabilities in `allowed`.
struct Host {
    // The initializer list reads registry before compiler and profile, profile before policy, and
    // catalog and transitions before runtime, so the fields below must stay declared in this
    // order. `threads` becomes the last RuntimeConfig field and defaults to 1.
    explicit Host(std::vector<std::string> node_capabilities = {}, std::vector<std::string> allowed = {},
                  std::uint64_t threads = 1)
        : registry(test_support::test_snapshot(std::move(node_capabilities))),
          compiler(registry, make_program_compiler_config("test-build")),
          profile(make_profile(registry)),
          policy(make_policy(profile, allowed)),
          catalog(std::make_shared<ProgramCatalog>(CatalogConfig{std::make_shared<InMemoryProgramStore>(), registry,
                                                                 std::make_shared<EngineGenerationCache>(),
                                                                 "test-build", {}, 1})),
          transitions(std::make_shared<InMemoryProgramTransitionStore>()),
          runtime(std::make_unique<ProgramRuntime>(RuntimeConfig{
              catalog, std::make_shared<checkpoint::InMemoryCheckpointStore>(), transitions, threads})) {}

    // The profile allows JavaScript sources, declared effects, schema versions up to 1 and every
    // identity in the registry. The minimum guarantee defaults to Unmanaged;
    // RefusesAGuaranteeStrongerThanTheExecutablesGive passes Strict instead.
    static AdmissionProfile make_profile(const RegistrySnapshot& registry,
                                         ExecutionGuarantee minimum = ExecutionGuarantee::Unmanaged) {
        AdmissionProfileBuilder builder;
        builder.id("p").semantic_version("1.0.0").registry(registry).max_program_schema_version(1)
            .minimum_execution_guarantee(minimum)
            .allow_source_kind(SourceKind::JavaScript).allow_effect_mode(EffectMode::Declared);
        // Each registry identity is allowed, so any refusal in these tests comes from
        // capabilities, guarantees or graphs, not from an unlisted executable.
        for (const ExecutableIdentity& identity : registry.identities()) builder.allow_executable(identity);
        return std::move(builder).build();
    }

    // The policy is scoped to owner "owner" and built on `profile`. It allows only the
    // capabilities listed in `allowed`, so PolicyMustAllowEveryCapability can leave one out.
    static PolicySnapshot make_policy(const AdmissionProfile& profile, const std::vector<std::string>& allowed,
                                      ExecutionGuarantee minimum = ExecutionGuarantee::Unmanaged) {
        PolicySnapshotBuilder builder;
        builder.id("q").semantic_version("1.0.0").owner_scope("owner").admission_profile(profile)
            .minimum_execution_guarantee(minimum);
        for (const std::string& capability : allowed) builder.allow_capability(capability);
        return std::move(builder).build();
    }

    // Compiles `text` as "prog.js" with no imports, source map or modules, then admits it for
    // "owner". A refused admission escapes as std::invalid_argument, which the catalog tests rely
    // on.
    ProgramVersion admit(const std::string& text) {
        const ProgramBundle bundle = compiler.compile(ProgramSource::from_javascript("prog.js", text, {}, {}, {}));
        return catalog->admit(bundle, ProgramAdmission{"owner", profile, policy, {}});
    }

    RegistrySnapshot registry;
    ProgramCompiler compiler;
    AdmissionProfile profile;
    PolicySnapshot policy;
    std::shared_ptr<ProgramCatalog> catalog;
    std::shared_ptr<InMemoryProgramTransitionStore> transitions;
    std::unique_ptr<ProgramRuntime> runtime;
};

// Both nodes write to "total" through compiler_test_sum, starting from the default 0: 0+2=2, then
// 2+3=5. That is the 5 RunsTheEntryGraph expects, with one core step per node for 2 steps.
const char* kAdding = R"js(
define(graph("add").channel("total", {reducer: "compiler_test_sum", default: 0})
  .node("a", "compiler_test_pass", {add: 2}).node("b", "compiler_test_pass", {add: 3})
  .edge(START, "a").edge("a", "b").edge("b", END));
)js";

// Node q has no resume value on its first visit, so it interrupts. On resume it writes the resumed
// value to "total", which is why the tests expect 7 or 9.
const char* kAsking = R"js(
define(graph("ask").channel("total", {reducer: "compiler_test_sum", default: 0})
  .node("q", "compiler_test_pass", {ask: true}).edge(START, "q").edge("q", END));
)js";

TEST(ProgramRuntime, RunsTheEntryGraph) {
    Host host;
    const ProgramResult result = host.runtime->run("owner", host.admit(kAdding), {json::object(), {}, "trace", {}});
    EXPECT_EQ(result.status(), ProgramTerminalStatus::Completed);
    EXPECT_EQ(result.output()["total"], 5);
    EXPECT_EQ(result.usage().core_steps, 2u);
    EXPECT_EQ(host.transitions->transitions(result.run_id()).size(), 2u);  // started, completed
}

TEST(ProgramRuntime, InterruptThenResumeOneAttemptLater) {
    Host host;
    const ProgramResult paused = host.runtime->run("owner", host.admit(kAsking), {json::object(), {}, "t", {}});
    ASSERT_EQ(paused.status(), ProgramTerminalStatus::Interrupted);
    // resume returns a handle rather than a finished result. The first run was attempt 1, so this
    // resume is attempt 2.
    ProgramHandle resumed = host.runtime->resume("owner", paused.run_id(), {json(7), "t", {}, ""});
    EXPECT_EQ(resumed.attempt(), 2u);
    const ProgramResult done = resumed.wait();
    EXPECT_EQ(done.status(), ProgramTerminalStatus::Completed);
    EXPECT_EQ(done.output()["total"], 7);
    // A run can be resumed only by the owner that started it; resuming as "other" throws.
    EXPECT_THROW(host.runtime->resume("other", paused.run_id(), {json(1), "t", {}, ""}), std::invalid_argument);
}

// A resume stopped before its graph ran leaves the run waiting where it was.
TEST(ProgramRuntime, ResumeCancelledBeforeItRanCanBeRepeated) {
    Host host;
    const ProgramResult paused = host.runtime->run("owner", host.admit(kAsking), {json::object(), {}, "t", {}});
    ASSERT_EQ(paused.status(), ProgramTerminalStatus::Interrupted);
    // The pending id comes from the interrupted run's output and is passed as the last resume
    // field. InterruptThenResumeOneAttemptLater passes an empty string there instead.
    const std::string pending_id = paused.output()["pending_id"].get<std::string>();
    // Because the token is cancelled before resume is called, the resume ends Cancelled without
    // running the graph. That cancelled resume still counts as attempt 2, so the next resume is
    // attempt 3.
    auto cancelled = std::make_shared<core::CancelToken>();
    cancelled->cancel();
    EXPECT_EQ(host.runtime->resume("owner", paused.run_id(), {json(7), "t", cancelled, pending_id}).wait().status(),
              ProgramTerminalStatus::Cancelled);
    ProgramHandle again = host.runtime->resume("owner", paused.run_id(), {json(9), "t", {}, pending_id});
    EXPECT_EQ(again.attempt(), 3u);
    const ProgramResult done = again.wait();
    EXPECT_EQ(done.status(), ProgramTerminalStatus::Completed);
    // The total is 9, not 7+9=16, because the cancelled value 7 never reached the reducer.
    EXPECT_EQ(done.output()["total"], 9);
}

TEST(ProgramCatalog, PolicyMustAllowEveryCapability) {
    // The node declares both "net" and "disk". A policy that allows only "net" is refused;
    // allowing both, in either order, is admitted.
    Host refused({"net", "disk"}, {"net"});
    EXPECT_THROW(refused.admit(kAdding), std::invalid_argument);
    Host admitted({"net", "disk"}, {"disk", "net"});
    EXPECT_NO_THROW(admitted.admit(kAdding));
}

// Admission trusts nothing a bundle says of itself, the execution guarantee it claims included.
TEST(ProgramCatalog, RefusesAGuaranteeStrongerThanTheExecutablesGive) {
    ExecutableManifest unmanaged = test_support::test_manifest(ExecutableKind::Node, "compiler_test_unmanaged");
    unmanaged.execution_guarantee = ExecutionGuarantee::Unmanaged;
    // The node type is registered with the graph engine's factory as well as in the snapshot, as
    // test_snapshot_builder does for its own names.
    graph::NodeFactory::instance().register_type("compiler_test_unmanaged", test_support::pass_node_factory());
    RegistrySnapshotBuilder builder = test_support::test_snapshot_builder();
    builder.add_node(unmanaged, test_support::pass_node_factory(), json{{"type", "object"}}, json::object(), {});
    const RegistrySnapshot registry = std::move(builder).build();
    const ProgramBundle honest = ProgramCompiler(registry, make_program_compiler_config("test-build")).compile(
        ProgramSource::from_javascript(
            "prog.js", "define(graph('g').node('a', 'compiler_test_unmanaged').edge(START, 'a').edge('a', END));",
            {}, {}, {}));
    // The compiler reports Unmanaged because the graph's only node is unmanaged.
    ASSERT_EQ(honest.execution_guarantee(), ExecutionGuarantee::Unmanaged);
    // Every field is copied from the honest bundle except the guarantee, which is raised to
    // Strict.
    const ProgramBundle claiming_strict = ProgramBundle::create(
        {honest.source_kind(), honest.source_hash(), ExecutionGuarantee::Strict, honest.registry_fingerprint(),
         honest.compiler_build_id(), honest.entry_definition(), honest.sealed_core_definitions(), {}});

    // Profile and policy both require Strict, so the claimed Strict would satisfy them. The only
    // reason left to refuse is that the bundle's executables give less, and the error message must
    // say so.
    const AdmissionProfile profile = Host::make_profile(registry, ExecutionGuarantee::Strict);
    const PolicySnapshot policy = Host::make_policy(profile, {}, ExecutionGuarantee::Strict);
    ProgramCatalog catalog(CatalogConfig{std::make_shared<InMemoryProgramStore>(), registry,
                                         std::make_shared<EngineGenerationCache>(), "test-build", {}, 1});
    try {
        catalog.admit(claiming_strict, ProgramAdmission{"owner", profile, policy, {}});
        FAIL() << "admitted";
    } catch (const std::invalid_argument& error) {
        EXPECT_NE(std::string(error.what()).find("execution guarantee"), std::string::npos) << error.what();
    }
}

// A bundle parsed from outside text never met the compiler: its graphs are examined again.
TEST(ProgramCatalog, RefusesAGraphTheGraphCompilerRefuses) {
    Host host;
    const ProgramBundle honest = host.compiler.compile(ProgramSource::from_javascript("prog.js", kAdding, {}, {}, {}));
    std::vector<SealedCoreDefinition> definitions = honest.sealed_core_definitions();
    // Adds an edge from "b" to a node that does not exist. The hash is cleared along with the edit
    // so that the old graph's hash is not carried over, and the error must name graph 'add'.
    definitions[0].definition["edges"].push_back({{"from", "b"}, {"to", "missing"}});
    definitions[0].definition_hash.clear();
    const ProgramBundle broken = ProgramBundle::create(
        {honest.source_kind(), honest.source_hash(), honest.execution_guarantee(), honest.registry_fingerprint(),
         honest.compiler_build_id(), honest.entry_definition(), std::move(definitions), {}});
    try {
        host.catalog->admit(broken, ProgramAdmission{"owner", host.profile, host.policy, {}});
        FAIL() << "admitted";
    } catch (const std::invalid_argument& error) {
        EXPECT_NE(std::string(error.what()).find("graph 'add'"), std::string::npos) << error.what();
    }
}

TEST(ProgramRuntime, DestructionCancelsRunsAndReturnsAtOnce) {
    // A single thread means only one run can be in a node at a time; the other two wait for the
    // scheduler.
    Host host({}, {}, 1);
    const ProgramVersion version = host.admit(R"js(
define(graph("hold").node("h", "compiler_test_pass", {hold: true}).edge(START, "h").edge("h", END));
)js");
    // The flag is set before any run starts, so the first run blocks inside node h.
    test_support::held() = true;
    std::vector<ProgramHandle> handles;
    for (int i = 0; i < 3; ++i) handles.push_back(host.runtime->start("owner", version, {json::object(), {}, "t", {}}));
    host.runtime.reset();  // returns while the first run is still held in its node
    // The flag is released only after the runtime is gone, so the blocked node can finish and its
    // handle can end.
    test_support::held() = false;
    int cancelled = 0;
    for (ProgramHandle& handle : handles) {
        const ProgramResult result = handle.wait();  // every handle ends, and outlives the runtime
        cancelled += result.status() == ProgramTerminalStatus::Cancelled;
    }
    // The check is at least 2, not exactly 3, because the held run may still finish Completed once
    // it is released.
    EXPECT_GE(cancelled, 2);  // the two that waited for the scheduler never started
}

TEST(ProgramRuntime, RefusesBadConfigurations) {
    Host host;
    // Both 0 and 1025 threads are refused; Host itself uses 1, which is accepted.
    for (std::uint64_t threads : {std::uint64_t{0}, std::uint64_t{1025}})
        EXPECT_THROW(ProgramRuntime(RuntimeConfig{host.catalog, std::make_shared<checkpoint::InMemoryCheckpointStore>(),
                                                  host.transitions, threads}),
                     std::invalid_argument);
}

}  // namespace
