// Program versions and their canonical text.
#include "tovaline/program/program_version.hpp"

#include "record_fields.hpp"
#include "tovaline/core/sealing.hpp"

namespace tovaline::program {
namespace {

using VersionState = core::SealedState<ProgramVersionData>;

// prepare checks three fields; body and read go through core::fields_body and core::read_fields,
// so the record's member layout comes from ProgramVersionData's field list, not from this file.
struct VersionCodec {
    static constexpr std::string_view kType = "program_version";

    static void prepare(VersionState& state) {
        // Called only for its check; the returned name is discarded.
        core::name_of(state.data.execution_guarantee, "program_version: execution_guarantee");
        // bundle_id must have the "sha256:" digest form, while ownership_scope only needs to be
        // non-empty.
        detail::require_digest(kType, "bundle_id", state.data.bundle_id);
        detail::require_text(kType, "ownership_scope", state.data.ownership_scope);
    }

    static json body(const VersionState& state) { return core::fields_body(state.data, kType); }

    static ProgramVersionData read(const json& body) { return core::read_fields<ProgramVersionData>(body, kType); }
};

}  // namespace

// The data is checked by VersionCodec::prepare during sealing, not before.
ProgramVersion ProgramVersion::create(ProgramVersionData data) {
    return ProgramVersion(core::sealing::seal<VersionCodec>(VersionState{std::move(data), {}}));
}

ProgramVersion ProgramVersion::parse(std::string_view text) {
    return ProgramVersion(core::sealing::open<VersionCodec, VersionState>(text));
}

std::string ProgramVersion::serialize_canonical() const {
    return core::sealing::canonical_text<VersionCodec>(*state_);
}

}  // namespace tovaline::program
