// JavaScript program sources and their canonical text.
#include "tovaline/program/program_source.hpp"

#include <set>
#include <stdexcept>

#include "record_fields.hpp"
#include "tovaline/core/canonical_record.hpp"
#include "tovaline/core/concat.hpp"
#include "tovaline/core/message_text.hpp"
#include "tovaline/core/record_reader.hpp"
#include "tovaline/core/sealing.hpp"
#include "tovaline/core/utf8.hpp"

namespace tovaline::program {
namespace {

using SourceState = core::SealedState<ProgramSourceData>;

// kSourceWhere is also SourceCodec's kType, so it names the sealed record's type as well as
// prefixing every refusal message; changing it changes both.
constexpr std::string_view kSourceWhere = "program_source";
// An identifier names a source in diagnostics and locations; a short one does.
constexpr std::size_t kMaxSourceIdBytes = 256;

// Refuses an empty identifier first, then one over 256 bytes, then one holding a control
// character. Length is counted in bytes, not characters: 100 characters of three bytes each make
// 300 bytes and are refused. Both from_javascript and the codec's prepare call it.
void check_source_id(const std::string& source_id) {
    detail::require_text(kSourceWhere, "source_id", source_id);
    if (source_id.size() > kMaxSourceIdBytes) {
        detail::refuse(kSourceWhere, "source_id is longer than " + std::to_string(kMaxSourceIdBytes) + " bytes");
    }
    if (core::holds_control_character(source_id)) detail::refuse(kSourceWhere, "source_id holds a control character");
}

// The document of a JavaScript source. Modules carry their hash, so that an
// import names the module it was written against.
json javascript_document(const std::string& text, const std::vector<ImportRef>& imports,
                         const std::vector<SourceMapEntry>& source_map,
                         const std::vector<SealedJavaScriptModule>& modules) {
    // Each module's hash is computed here from its text, not taken from the caller, so a written
    // module_hash always matches its text. Modules keep the order given, so the same modules
    // listed in another order give a different document.
    json module_list = json::array();
    for (const SealedJavaScriptModule& module : modules) {
        module_list.push_back({{"specifier", module.specifier},
                               {"module_hash", core::sha256_digest(module.text)},
                               {"text", module.text}});
    }
    // Imports and source map entries are copied field by field in the order given; neither list is
    // sorted or deduplicated here.
    json import_list = json::array();
    for (const ImportRef& import : imports) {
        import_list.push_back({{"specifier", import.specifier}, {"module_hash", import.module_hash}});
    }
    json map_list = json::array();
    for (const SourceMapEntry& entry : source_map) {
        map_list.push_back({{"generated_line", entry.generated_line},
                            {"generated_column", entry.generated_column},
                            {"original_source", entry.original_source},
                            {"original_line", entry.original_line},
                            {"original_column", entry.original_column}});
    }
    return {{"language", "javascript"},
            {"text", text},
            {"imports", std::move(import_list)},
            {"source_map", std::move(map_list)},
            {"modules", std::move(module_list)}};
}

// Checks what only the whole source can tell: every module specifier once,
// every import answered by a module of that specifier and hash.
void check_javascript(const std::string& text, const std::vector<ImportRef>& imports,
                      const std::vector<SealedJavaScriptModule>& modules) {
    // Only the main text is checked for UTF-8 here; module specifiers and texts go through the
    // other checks below.
    if (!core::is_valid_utf8(text)) detail::refuse(kSourceWhere, "source text is not valid UTF-8");
    // sealed holds (specifier, hash) pairs, so an import is answered only when both agree. For
    // example, an import of "./a.js" with hash H is refused when the "./a.js" module's text hashes
    // to anything but H. specifiers catches a repeated specifier, which sealed alone would let
    // through as a second pair with another hash.
    std::set<std::pair<std::string, std::string>> sealed;
    std::set<std::string> specifiers;
    for (const SealedJavaScriptModule& module : modules) {
        if (module.specifier.empty()) detail::refuse(kSourceWhere, "a sealed module has an empty specifier");
        if (!specifiers.insert(module.specifier).second) {
            detail::refuse(kSourceWhere, "sealed module " + core::quote(module.specifier) + " is given twice");
        }
        sealed.emplace(module.specifier, core::sha256_digest(module.text));
    }
    // An import is refused only when no module answers it. A repeated import passes, and a module
    // that no import names is still kept.
    for (const ImportRef& import : imports) {
        if (!sealed.count({import.specifier, import.module_hash})) {
            detail::refuse(kSourceWhere, "import " + core::quote(import.specifier) +
                                             " is answered by no sealed module of hash " + core::quote(import.module_hash));
        }
    }
}

// The hooks core::sealing is given through seal<SourceCodec> and open<SourceCodec, SourceState>:
// prepare checks a state, body gives the JSON that is sealed, and read rebuilds the data from a
// parsed body.
struct SourceCodec {
    static constexpr std::string_view kType = kSourceWhere;

    // Only the identifier and kind are checked here. The document's pieces were already checked by
    // check_javascript in from_javascript or read, before either builds the document with
    // javascript_document.
    static void prepare(SourceState& state) {
        check_source_id(state.data.source_id);
        if (state.data.kind != SourceKind::JavaScript) {
            detail::refuse(kSourceWhere, "only JavaScript sources are read, not " +
                                             std::string(core::name_of(state.data.kind, "program_source: kind")));
        }
    }

    // The kind is written by its canonical name and the document exactly as javascript_document
    // built it.
    static json body(const SourceState& state) {
        return {{"kind", core::name_of(state.data.kind, kType)},
                {"source_id", state.data.source_id},
                {"document", state.data.document}};
    }

    // Reads the document back into the pieces from_javascript takes, checks
    // them the same way and rebuilds the document, so only what from_javascript
    // writes is accepted.
    static ProgramSourceData read(const json& body) {
        // The outer members are read and the reader finished before the document is opened, so
        // problems in the record's own members are reported before any in the document.
        core::RecordReader reader(body, std::string(kType));
        ProgramSourceData data;
        data.kind = core::read_member<SourceKind>(reader, "kind");
        data.source_id = reader.string("source_id");
        const json& document = reader.object("document");
        reader.finish();
        if (data.kind != SourceKind::JavaScript) return data;  // prepare refuses it

        // Each nested reader gets its own name ("program_source document", "program_source
        // import", and so on), so a refusal names the piece it came from.
        core::RecordReader doc(document, core::concat(kType, " document"));
        if (doc.string("language") != "javascript") doc.refuse("language", "must be \"javascript\"");
        const std::string text = doc.string("text");
        std::vector<ImportRef> imports;
        for (const json& item : doc.array("imports")) {
            core::RecordReader r(item, core::concat(kType, " import"));
            imports.push_back({r.string("specifier"), r.string("module_hash")});
            r.finish();
        }
        std::vector<SourceMapEntry> source_map;
        for (const json& item : doc.array("source_map")) {
            core::RecordReader r(item, core::concat(kType, " source map entry"));
            SourceMapEntry entry;
            // Line and column numbers are read as 32-bit unsigned values.
            entry.generated_line = r.u32("generated_line");
            entry.generated_column = r.u32("generated_column");
            entry.original_source = r.string("original_source");
            entry.original_line = r.u32("original_line");
            entry.original_column = r.u32("original_column");
            r.finish();
            source_map.push_back(std::move(entry));
        }
        std::vector<SealedJavaScriptModule> modules;
        for (const json& item : doc.array("modules")) {
            core::RecordReader r(item, core::concat(kType, " module"));
            SealedJavaScriptModule module{r.string("specifier"), r.string("text")};
            // The stored hash is only compared with one recomputed from the text and is not kept;
            // javascript_document computes it again when the document is rebuilt.
            if (r.string("module_hash") != core::sha256_digest(module.text)) {
                r.refuse("module_hash", "does not match the module's text");
            }
            r.finish();
            modules.push_back(std::move(module));
        }
        doc.finish();
        // The pieces get the same check as in from_javascript, and the document is rebuilt from
        // them rather than the parsed JSON being kept. The stored document therefore always has
        // exactly the form javascript_document writes.
        check_javascript(text, imports, modules);
        data.document = javascript_document(text, imports, source_map, modules);
        return data;
    }
};

}  // namespace

// Checks the identifier, then the text, imports and modules, and only then builds the document and
// seals it. Source map entries are stored as given.
ProgramSource ProgramSource::from_javascript(std::string source_id, std::string source_text,
                                             std::vector<ImportRef> imports, std::vector<SourceMapEntry> source_map,
                                             std::vector<SealedJavaScriptModule> sealed_modules) {
    check_source_id(source_id);
    check_javascript(source_text, imports, sealed_modules);
    ProgramSourceData data{SourceKind::JavaScript, std::move(source_id),
                           javascript_document(source_text, imports, source_map, sealed_modules)};
    return ProgramSource(core::sealing::seal<SourceCodec>(SourceState{std::move(data), {}}));
}

// All checking happens in the codec that open is given: read, then prepare, as its comments say.
ProgramSource ProgramSource::parse(std::string_view text) {
    return ProgramSource(core::sealing::open<SourceCodec, SourceState>(text));
}

// The text comes from the sealed state through the same codec, so a parsed source and a built one
// give it the same way.
std::string ProgramSource::serialize_canonical() const {
    return core::sealing::canonical_text<SourceCodec>(*state_);
}

}  // namespace tovaline::program
