// LocalProgramHost and ProgramHandle. A host wires, for one owner scope, a
// compiler, a catalog with a fixed admission profile and policy, in-memory
// stores and the engine's program runtime; nothing it keeps outlives it. Runs
// and waits release the interpreter lock (the runtime's threads need it for
// Python nodes, reducers and conditions); everything they read from Python is
// copied first.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "module/convert.hpp"
#include "module/engine_calls.hpp"
#include "module/text_arg.hpp"
#include "module/without_gil.hpp"
#include "program/bindings.hpp"
#include "program/compile_reporting.hpp"
#include "tovaline/checkpoint/in_memory_checkpoint_store.hpp"
#include "tovaline/program/admission.hpp"
#include "tovaline/program/catalog.hpp"
#include "tovaline/program/program_runtime.hpp"

namespace py = pybind11;

namespace tovaline::pybind {
namespace {

using namespace program;

AdmissionProfile make_profile(const RegistrySnapshot& registry) {
    AdmissionProfileBuilder builder;
    builder.id("python-local-program-profile")
        .semantic_version("1.0.0")
        .registry(registry)
        .mode(AdmissionMode::Enforced)
        .max_program_schema_version(4)
        .minimum_execution_guarantee(ExecutionGuarantee::Unmanaged)
        .allow_source_kind(SourceKind::JavaScript)
        .allow_effect_mode(EffectMode::Declared);
    for (const ExecutableIdentity& identity : registry.identities()) builder.allow_executable(identity);
    return std::move(builder).build();
}

// Each text once, in byte order.
std::vector<std::string> sorted_once(std::vector<std::string> texts) {
    std::ranges::sort(texts);
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    return texts;
}

PolicySnapshot make_policy(const RegistrySnapshot& registry, const std::string& owner_scope,
                           const AdmissionProfile& profile, const RunBudget& ceiling) {
    PolicySnapshotBuilder builder;
    builder.id("python-local-program-policy").semantic_version("1.0.0").owner_scope(owner_scope).admission_profile(profile);
    if (ceiling.max_dynamic_compiles > 4294967295ULL)
        throw std::invalid_argument("max_dynamic_compiles exceeds uint32 range");
    builder.budget_ceiling({ceiling.wall_time_ms, ceiling.model_tokens, ceiling.monetary_microunits,
                            ceiling.max_concurrency, ceiling.max_program_operations, ceiling.max_core_steps,
                            static_cast<std::uint32_t>(ceiling.max_dynamic_compiles), ceiling.max_child_depth,
                            ceiling.max_total_children})
        .minimum_execution_guarantee(ExecutionGuarantee::Unmanaged);
    std::vector<std::string> capabilities;
    std::vector<std::string> effects;
    for (const ExecutableIdentity& identity : registry.identities()) {
        if (const auto manifest = registry.find(identity.kind, identity.name)) {
            capabilities.insert(capabilities.end(), manifest->capabilities.begin(), manifest->capabilities.end());
            effects.insert(effects.end(), manifest->effects.begin(), manifest->effects.end());
        }
    }
    for (std::string& capability : sorted_once(std::move(capabilities))) builder.allow_capability(std::move(capability));
    for (std::string& effect : sorted_once(std::move(effects))) builder.allow_effect(std::move(effect));
    return std::move(builder).build();
}

class LocalProgramHost {
public:
    LocalProgramHost(RegistrySnapshot registry, std::string owner_scope, const RunBudget& budget_ceiling,
                     std::string compiler_build_id, std::uint64_t scheduler_threads)
        : registry_(std::move(registry)),
          owner_scope_(std::move(owner_scope)),
          compiler_build_id_(std::move(compiler_build_id)),
          profile_(make_profile(registry_)),
          policy_(make_policy(registry_, owner_scope_, profile_, budget_ceiling)),
          compiler_(std::make_shared<ProgramCompiler>(registry_, make_program_compiler_config(compiler_build_id_))),
          program_store_(std::make_shared<InMemoryProgramStore>()),
          catalog_(std::make_shared<ProgramCatalog>(CatalogConfig{program_store_, registry_,
                                                                  std::make_shared<EngineGenerationCache>(),
                                                                  compiler_build_id_, {}, 1})),
          checkpoints_(std::make_shared<checkpoint::InMemoryCheckpointStore>()),
          transitions_(std::make_shared<InMemoryProgramTransitionStore>()),
          runtime_(std::make_unique<ProgramRuntime>(
              RuntimeConfig{catalog_, checkpoints_, transitions_, scheduler_threads})) {}

    const std::string& owner_scope() const { return owner_scope_; }

    ProgramBundle compile(const ProgramSource& source, const RunBudget& budget) const {
        return compile_reporting(*compiler_, source, budget);
    }

    ProgramVersion admit(const ProgramBundle& bundle) {
        return catalog_->admit(bundle, ProgramAdmission{owner_scope_, profile_, policy_, {}});
    }

    ProgramRuntime& runtime() { return *runtime_; }

private:
    RegistrySnapshot registry_;
    std::string owner_scope_;
    std::string compiler_build_id_;
    AdmissionProfile profile_;
    PolicySnapshot policy_;
    std::shared_ptr<ProgramCompiler> compiler_;
    std::shared_ptr<InMemoryProgramStore> program_store_;
    std::shared_ptr<ProgramCatalog> catalog_;
    std::shared_ptr<checkpoint::InMemoryCheckpointStore> checkpoints_;
    std::shared_ptr<InMemoryProgramTransitionStore> transitions_;
    std::unique_ptr<ProgramRuntime> runtime_;
};

ProgramInvocation invocation_of(const py::handle& input, const RunBudget& budget, TextArg trace_id) {
    ProgramInvocation invocation{py_to_json(input, "input"), budget, std::move(trace_id).take("trace_id"), nullptr};
    cancel_at_exit(invocation.cancel_token);
    return invocation;
}

}  // namespace

void bind_program_handle(py::module_& m) {
    py::class_<ProgramHandle>(m, "ProgramHandle")
        .def_property_readonly("run_id", &ProgramHandle::run_id)
        .def_property_readonly("program_version_id", &ProgramHandle::program_version_id)
        .def_property_readonly("attempt", &ProgramHandle::attempt)
        .def("cancel", &ProgramHandle::cancel)
        .def("wait", [](ProgramHandle& handle) { return call_without_gil([&] { return handle.wait(); }); })
        .def("try_result", &ProgramHandle::try_result);
}

void bind_local_program_host(py::module_& m) {
    py::class_<LocalProgramHost>(
        m, "LocalProgramHost",
        "Owner-scoped in-memory Program compiler, Catalog, and durable runtime. It uses the same C++ "
        "ProgramRuntime as native callers.")
        .def(py::init([](const RegistrySnapshot& registry, TextArg owner_scope, const RunBudget& budget_ceiling,
                         TextArg compiler_build_id, std::uint64_t scheduler_threads) {
                 return std::make_unique<LocalProgramHost>(
                     registry, std::move(owner_scope).take("owner_scope"), budget_ceiling,
                     std::move(compiler_build_id).take("compiler_build_id"), scheduler_threads);
             }),
             py::arg("registry"), py::arg("owner_scope"), py::arg("budget_ceiling"),
             py::arg("compiler_build_id") = "tovaline-python-program/v1", py::arg("scheduler_threads") = 1)
        .def_property_readonly("owner_scope", &LocalProgramHost::owner_scope)
        .def("compile", &LocalProgramHost::compile)
        .def("admit", &LocalProgramHost::admit)
        .def("compile_admit",
             [](LocalProgramHost& host, const ProgramSource& source, const RunBudget& budget) {
                 return host.admit(host.compile(source, budget));
             })
        .def(
            "run",
            [](LocalProgramHost& host, const ProgramVersion& version, const py::handle& input, const RunBudget& budget,
               TextArg trace_id) {
                ProgramInvocation invocation = invocation_of(input, budget, std::move(trace_id));
                return call_without_gil(
                    [&] { return host.runtime().run(host.owner_scope(), version, std::move(invocation)); });
            },
            py::arg("version"), py::arg("input"), py::arg("budget"), py::arg("trace_id") = "python-program")
        .def(
            "start",
            [](LocalProgramHost& host, const ProgramVersion& version, const py::handle& input, const RunBudget& budget,
               TextArg trace_id) {
                ProgramInvocation invocation = invocation_of(input, budget, std::move(trace_id));
                return call_without_gil(
                    [&] { return host.runtime().start(host.owner_scope(), version, std::move(invocation)); });
            },
            py::arg("version"), py::arg("input"), py::arg("budget"), py::arg("trace_id") = "python-program")
        .def(
            "resume",
            [](LocalProgramHost& host, TextArg run_id, const py::handle& value, TextArg pending_id, TextArg trace_id) {
                ProgramResume resume{py_to_json(value, "value"), std::move(trace_id).take("trace_id"), nullptr,
                                     std::move(pending_id).take("pending_id")};
                cancel_at_exit(resume.cancel_token);
                const std::string run = std::move(run_id).take("run_id");
                return call_without_gil(
                    [&] { return host.runtime().resume(host.owner_scope(), run, std::move(resume)); });
            },
            py::arg("run_id"), py::arg("value"), py::arg("pending_id") = "", py::arg("trace_id") = "python-program-resume");
}

}  // namespace tovaline::pybind
