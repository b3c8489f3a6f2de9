#pragma once
// What compiling a program source yields: the graph definitions it built,
// each sealed by the hash of its canonical JSON, with what they were compiled
// from and against. Sealed: a handle on one immutable state, shared by copies.

#include <string>
#include <string_view>
#include <vector>

#include "tovaline/core/json.hpp"
#include "tovaline/core/sealed_state.hpp"
#include "tovaline/program/enumerations.hpp"

namespace tovaline::program {

// One graph definition of the definition language, as the program built it.
struct SealedCoreDefinition {
    std::string name;
    std::string definition_hash;  // "sha256:<64 hex>" of the definition's canonical JSON
    json definition;              // an object
};

// What the compiler says about a place of the source.
struct ProgramDiagnostic {
    std::string code;
    std::string message;
    std::string location;  // "<source id>:<line>:<column>", or the source id alone
    json witness;          // the offending fragment, or null
};

struct ProgramBundleData {
    SourceKind source_kind = SourceKind::JavaScript;
    std::string source_hash;
    ExecutionGuarantee execution_guarantee = ExecutionGuarantee::Strict;
    std::string registry_fingerprint;
    std::string compiler_build_id;
    std::string entry_definition;  // the definition a run starts from; empty when there is none
    // Distinct names, in the order the program defined them. `create` fills
    // each definition_hash; one that is given must match.
    std::vector<SealedCoreDefinition> sealed_core_definitions;
    std::vector<ProgramDiagnostic> diagnostics;
};

class ProgramBundle {
public:
    // std::invalid_argument for a source hash or fingerprint that is not a
    // digest, an empty compiler build id, a definition that is not an object,
    // a repeated or empty definition name, a definition hash that does not
    // match its definition, or an entry that names no definition.
    static ProgramBundle create(ProgramBundleData data);
    static ProgramBundle parse(std::string_view text);

    const std::string& id() const { return state_->id; }
    SourceKind source_kind() const { return state_->data.source_kind; }
    const std::string& source_hash() const { return state_->data.source_hash; }
    ExecutionGuarantee execution_guarantee() const { return state_->data.execution_guarantee; }
    const std::string& registry_fingerprint() const { return state_->data.registry_fingerprint; }
    const std::string& compiler_build_id() const { return state_->data.compiler_build_id; }
    const std::string& entry_definition() const { return state_->data.entry_definition; }
    std::vector<SealedCoreDefinition> sealed_core_definitions() const { return state_->data.sealed_core_definitions; }
    std::vector<ProgramDiagnostic> diagnostics() const { return state_->data.diagnostics; }
    std::string serialize_canonical() const;

private:
    explicit ProgramBundle(core::SealedHandle<ProgramBundleData> state) : state_(std::move(state)) {}
    core::SealedHandle<ProgramBundleData> state_;
};

}  // namespace tovaline::program
