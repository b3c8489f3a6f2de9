// Program bundles and their canonical text.
#include "tovaline/program/program_bundle.hpp"

#include <set>
#include <stdexcept>

#include "record_fields.hpp"
#include "tovaline/core/canonical_record.hpp"
#include "tovaline/core/concat.hpp"
#include "tovaline/core/message_text.hpp"
#include "tovaline/core/record_reader.hpp"
#include "tovaline/core/sealing.hpp"

namespace tovaline::program {
namespace {

using BundleState = core::SealedState<ProgramBundleData>;

// Serves both as the codec's record type and as the context every prepare refusal is reported
// under.
constexpr std::string_view kBundleWhere = "program_bundle";

// The digest of a definition's canonical JSON; prepare stores it as, or compares it with, each
// definition's definition_hash.
std::string definition_hash(const json& definition) {
    return core::sha256_digest(core::canonical_json(definition));
}

// prepare checks and completes the data, body turns it into JSON, and read turns JSON back into
// data; seal, open and canonical_text below all go through this codec.
struct BundleCodec {
    static constexpr std::string_view kType = kBundleWhere;

    // Takes the state by non-const reference because it fills in empty definition hashes; every
    // other check only refuses.
    static void prepare(BundleState& state) {
        ProgramBundleData& data = state.data;
        // These lookups run only for their check on each enum value; the names themselves are
        // discarded.
        core::name_of(data.source_kind, "program_bundle: source_kind");
        core::name_of(data.execution_guarantee, "program_bundle: execution_guarantee");
        detail::require_digest(kBundleWhere, "source_hash", data.source_hash);
        detail::require_digest(kBundleWhere, "registry_fingerprint", data.registry_fingerprint);
        detail::require_text(kBundleWhere, "compiler_build_id", data.compiler_build_id);
        // Collects definition names so duplicates are refused and entry_definition can be checked
        // after the loop.
        std::set<std::string> names;
        for (SealedCoreDefinition& definition : data.sealed_core_definitions) {
            detail::require_text(kBundleWhere, "a sealed core definition's name", definition.name);
            const std::string named = "definition " + core::quote(definition.name);
            if (!names.insert(definition.name).second) detail::refuse(kBundleWhere, named + " is given twice");
            if (!definition.definition.is_object()) detail::refuse(kBundleWhere, named + " is not an object");
            const std::string hash = definition_hash(definition.definition);
            // The compiler hands definitions over with an empty hash, so this is where their hash
            // is first computed; a hash that is present must match.
            if (definition.definition_hash.empty()) {
                definition.definition_hash = hash;
            } else if (definition.definition_hash != hash) {
                detail::refuse(kBundleWhere,
                               "definition_hash of " + core::quote(definition.name) + " does not match its definition");
            }
        }
        // With no definitions the entry must be empty; otherwise it must be one of the names. For
        // example, definitions a and b accept entry b but refuse entry c or an empty entry.
        if (names.empty() ? !data.entry_definition.empty() : !names.count(data.entry_definition)) {
            detail::refuse(kBundleWhere,
                           "entry_definition " + core::quote(data.entry_definition) + " names no sealed definition");
        }
    }

    // Definitions and diagnostics keep their stored order in the arrays, so that order is part of
    // the canonical text.
    static json body(const BundleState& state) {
        const ProgramBundleData& data = state.data;
        json definitions = json::array();
        for (const SealedCoreDefinition& definition : data.sealed_core_definitions) {
            definitions.push_back({{"name", definition.name},
                                   {"definition_hash", definition.definition_hash},
                                   {"definition", definition.definition}});
        }
        json diagnostics = json::array();
        for (const ProgramDiagnostic& diagnostic : data.diagnostics) {
            diagnostics.push_back({{"code", diagnostic.code},
                                   {"message", diagnostic.message},
                                   {"location", diagnostic.location},
                                   {"witness", diagnostic.witness}});
        }
        // Enums are written by name, not by number.
        return {{"source_kind", core::name_of(data.source_kind, kType)},
                {"source_hash", data.source_hash},
                {"execution_guarantee", core::name_of(data.execution_guarantee, kType)},
                {"registry_fingerprint", data.registry_fingerprint},
                {"compiler_build_id", data.compiler_build_id},
                {"entry_definition", data.entry_definition},
                {"sealed_core_definitions", std::move(definitions)},
                {"diagnostics", std::move(diagnostics)}};
    }

    static ProgramBundleData read(const json& body) {
        core::RecordReader reader(body, std::string(kType));
        ProgramBundleData data;
        data.source_kind = core::read_member<SourceKind>(reader, "source_kind");
        data.source_hash = reader.string("source_hash");
        data.execution_guarantee = core::read_member<ExecutionGuarantee>(reader, "execution_guarantee");
        data.registry_fingerprint = reader.string("registry_fingerprint");
        data.compiler_build_id = reader.string("compiler_build_id");
        data.entry_definition = reader.string("entry_definition");
        for (const json& item : reader.array("sealed_core_definitions")) {
            // Each nested element gets its own reader, named for its kind, so an error says which
            // part of the body failed.
            core::RecordReader r(item, core::concat(kType, " sealed core definition"));
            SealedCoreDefinition definition;
            definition.name = r.string("name");
            definition.definition_hash = r.string("definition_hash");
            definition.definition = r.object("definition");
            r.finish();
            // An empty hash would be filled in by prepare, not checked.
            if (definition.definition_hash.empty()) r.refuse("definition_hash", "is empty");
            data.sealed_core_definitions.push_back(std::move(definition));
        }
        for (const json& item : reader.array("diagnostics")) {
            core::RecordReader r(item, core::concat(kType, " diagnostic"));
            ProgramDiagnostic diagnostic;
            diagnostic.code = r.string("code");
            diagnostic.message = r.string("message");
            diagnostic.location = r.string("location");
            diagnostic.witness = r.value("witness");
            r.finish();
            data.diagnostics.push_back(std::move(diagnostic));
        }
        reader.finish();
        return data;
    }
};

}  // namespace

ProgramBundle ProgramBundle::create(ProgramBundleData data) {
    return ProgramBundle(core::sealing::seal<BundleCodec>(BundleState{std::move(data), {}}));
}

// Opens sealed text through the same codec; read refuses empty hashes, so a parsed bundle's hashes
// are checked against its definitions rather than filled in.
ProgramBundle ProgramBundle::parse(std::string_view text) {
    return ProgramBundle(core::sealing::open<BundleCodec, BundleState>(text));
}

// Produces the canonical text from the sealed state through the same codec used to seal and open
// it.
std::string ProgramBundle::serialize_canonical() const { return core::sealing::canonical_text<BundleCodec>(*state_); }

}  // namespace tovaline::program
