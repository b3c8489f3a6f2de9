#pragma once
// The catalog admits compiled bundles as program versions for one owner under
// a profile and a policy, and keeps them in a program store. A bundle is
// never trusted: admission checks again every hash it carries, the registry it
// was compiled against, the compiler that built it and everything it uses.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tovaline/checkpoint/checkpoint_store.hpp"
#include "tovaline/program/admission.hpp"
#include "tovaline/program/program_bundle.hpp"
#include "tovaline/program/program_version.hpp"
#include "tovaline/program/registry_snapshot.hpp"
#include "tovaline/core/fork_safe_mutex.hpp"

namespace tovaline::graph {
class GraphEngine;
}

namespace tovaline::program {

// A version as admitted: its bundle, and the budget ceiling of the policy that admitted it.
struct AdmittedProgram {
    ProgramVersion version;
    ProgramBundle bundle;
    BudgetLimits ceiling;
};

// Admitted programs by version id. Thread-safe.
class InMemoryProgramStore {
public:
    void put(AdmittedProgram program);
    std::optional<AdmittedProgram> find(const std::string& version_id) const;

private:
    mutable core::ForkSafeMutex<std::mutex> mutex_{"InMemoryProgramStore"};
    std::map<std::string, AdmittedProgram, std::less<>> programs_;
};

// Compiled graph engines by definition hash, so runs of one version share one
// compiled graph. Thread-safe; compiling happens outside the lock.
class EngineGenerationCache {
public:
    std::shared_ptr<graph::GraphEngine> engine(const SealedCoreDefinition& definition, std::uint32_t generation,
                                               const std::shared_ptr<checkpoint::CheckpointStore>& checkpoints);

private:
    core::ForkSafeMutex<std::mutex> mutex_{"the engine generation cache"};
    std::map<std::pair<std::string, std::uint32_t>, std::shared_ptr<graph::GraphEngine>> engines_;
};

struct CatalogConfig {
    std::shared_ptr<InMemoryProgramStore> program_store;
    RegistrySnapshot registry;
    std::shared_ptr<EngineGenerationCache> generation_cache;
    std::string compiler_build_id;
    std::function<void(const ProgramVersion&)> on_admitted;  // empty: nobody is told
    std::uint32_t engine_generation = 1;  // compiled engines of another generation are not reused
};

struct ProgramAdmission {
    std::string owner_scope;
    AdmissionProfile profile;
    PolicySnapshot policy;
    std::vector<std::pair<std::string, std::string>> labels;
};

class ProgramCatalog {
public:
    // std::invalid_argument without a program store or a generation cache.
    explicit ProgramCatalog(CatalogConfig config);

    // std::invalid_argument when the bundle's texts do not match their hashes,
    // it was compiled against another registry or by another compiler build, or
    // the profile or policy refuses what it is or uses.
    ProgramVersion admit(const ProgramBundle& bundle, const ProgramAdmission& admission);

    // An admitted program; std::invalid_argument for an unknown version id.
    AdmittedProgram find(const std::string& version_id) const;
    // The compiled engine of one of a bundle's definitions.
    std::shared_ptr<graph::GraphEngine> engine(const SealedCoreDefinition& definition,
                                               const std::shared_ptr<checkpoint::CheckpointStore>& checkpoints);

private:
    CatalogConfig config_;
};

}  // namespace tovaline::program
