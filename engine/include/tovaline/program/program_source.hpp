#pragma once
// One program's source as the engine seals it: its kind, its identifier, the
// document that holds everything a compiler reads of it, and the hash of its
// canonical text. Sealed: a handle on one immutable state, shared by copies.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tovaline/core/json.hpp"
#include "tovaline/core/sealed_state.hpp"
#include "tovaline/program/enumerations.hpp"

namespace tovaline::program {

// An import a JavaScript source makes, pinned to the sealed module that
// answers it by the hash of that module's text.
struct ImportRef {
    std::string specifier;
    std::string module_hash;  // "sha256:<64 hex>" of the module's text
};

// Where a position of the source text came from (a source written by a tool).
struct SourceMapEntry {
    std::uint32_t generated_line = 0;
    std::uint32_t generated_column = 0;
    std::string original_source;
    std::uint32_t original_line = 0;
    std::uint32_t original_column = 0;
};

// A module sealed into the source, so that nothing is loaded from outside.
struct SealedJavaScriptModule {
    std::string specifier;
    std::string text;
};

struct ProgramSourceData {
    SourceKind kind = SourceKind::JavaScript;
    std::string source_id;
    json document;
};

class ProgramSource {
public:
    // A JavaScript source. std::invalid_argument for an empty or over-long
    // identifier, text that is not UTF-8, a module specifier given twice, or an
    // import that no sealed module answers with the hash it names.
    static ProgramSource from_javascript(std::string source_id, std::string source_text, std::vector<ImportRef> imports,
                                         std::vector<SourceMapEntry> source_map,
                                         std::vector<SealedJavaScriptModule> sealed_modules);
    // std::invalid_argument for any text that from_javascript would not have written.
    static ProgramSource parse(std::string_view text);

    SourceKind kind() const { return state_->data.kind; }
    const std::string& source_id() const { return state_->data.source_id; }
    const std::string& source_hash() const { return state_->id; }
    const json& document() const { return state_->data.document; }
    std::string serialize_canonical() const;

private:
    explicit ProgramSource(core::SealedHandle<ProgramSourceData> state) : state_(std::move(state)) {}
    core::SealedHandle<ProgramSourceData> state_;
};

}  // namespace tovaline::program
