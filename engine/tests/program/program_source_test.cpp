/*
 * Tests ProgramSource, the sealed form of a JavaScript program. from_javascript checks an id, the
 * text, imports, source-map entries and modules, then builds a document and its hash.
 * serialize_canonical and parse turn that document into text and back. The tests check that a
 * round trip gives equal text, hash and document, and that the hash changes with each sealed
 * input. They also check that both from_javascript and parse refuse malformed input with
 * std::invalid_argument.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "tovaline/core/canonical_record.hpp"
#include "tovaline/program/program_source.hpp"

using namespace tovaline;
using namespace tovaline::program;

namespace {

const std::string kText = "define(graph(\"main\").node(\"a\", \"echo\").edge(START, \"a\"));\n";

// Replaces the first occurrence only. If `from` is missing, the failure is recorded first, and
// std::string::replace at npos then throws std::out_of_range, which would not match the
// std::invalid_argument the cases expect.
std::string replace(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

}  // namespace

TEST(ProgramSource, RoundTripsThroughItsCanonicalText) {
    const SealedJavaScriptModule module{"lib/util.js", "export const x = 1;"};
    // The import's hash is the sha256 of the module text, so the import is answered by the module
    // passed alongside it.
    const ImportRef import{"lib/util.js", core::sha256_digest(module.text)};
    const SourceMapEntry position{1, 2, "main.ts", 3, 4};
    const ProgramSource source = ProgramSource::from_javascript("main.js", kText, {import}, {position}, {module});
    EXPECT_EQ(source.kind(), SourceKind::JavaScript);
    EXPECT_EQ(source.source_id(), "main.js");
    EXPECT_EQ(source.document().at("text"), kText);
    EXPECT_EQ(source.document().at("imports").at(0).at("module_hash"), import.module_hash);
    EXPECT_EQ(source.document().at("source_map").at(0).at("original_source"), "main.ts");

    // The canonical text is parsed back and re-serialized. It must give the same bytes, hash and
    // document.
    const std::string text = source.serialize_canonical();
    const ProgramSource back = ProgramSource::parse(text);
    EXPECT_EQ(back.source_hash(), source.source_hash());
    EXPECT_EQ(back.serialize_canonical(), text);
    EXPECT_EQ(back.document(), source.document());
    EXPECT_TRUE(core::is_sha256_digest(source.source_hash()));
}

TEST(ProgramSource, HashFollowsEverythingItSeals) {
    const std::string hash = ProgramSource::from_javascript("main.js", kText, {}, {}, {}).source_hash();
    EXPECT_EQ(ProgramSource::from_javascript("main.js", kText, {}, {}, {}).source_hash(), hash);
    EXPECT_NE(ProgramSource::from_javascript("other.js", kText, {}, {}, {}).source_hash(), hash);
    EXPECT_NE(ProgramSource::from_javascript("main.js", kText + " ", {}, {}, {}).source_hash(), hash);
    // Adding even a module with empty text changes the hash.
    EXPECT_NE(ProgramSource::from_javascript("main.js", kText, {}, {}, {{"m", ""}}).source_hash(), hash);
}

TEST(ProgramSource, RefusesBadInput) {
    const SealedJavaScriptModule module{"m", "1"};
    struct Case {
        const char* what;
        std::function<void()> make;
    } cases[] = {
        {"empty id", [] { ProgramSource::from_javascript("", kText, {}, {}, {}); }},
        {"long id", [] { ProgramSource::from_javascript(std::string(257, 'a'), kText, {}, {}, {}); }},
        {"control in id", [] { ProgramSource::from_javascript("a\nb", kText, {}, {}, {}); }},
        {"id not UTF-8", [] { ProgramSource::from_javascript("\xff", kText, {}, {}, {}); }},
        {"text not UTF-8", [] { ProgramSource::from_javascript("main.js", "a\xc3", {}, {}, {}); }},
        {"module twice", [&] { ProgramSource::from_javascript("main.js", kText, {}, {}, {module, module}); }},
        {"unanswered import", [] { ProgramSource::from_javascript("main.js", kText, {{"m", "sha256:x"}}, {}, {}); }},
        {"import of another hash",
         [&] { ProgramSource::from_javascript("main.js", kText, {{"m", core::sha256_digest("2")}}, {}, {module}); }},
        {"too large", [] { ProgramSource::from_javascript("main.js", std::string(17 << 20, ' '), {}, {}, {}); }},
    };
    for (const Case& c : cases) EXPECT_THROW(c.make(), std::invalid_argument) << c.what;
}

TEST(ProgramSource, ParseRefusesWhatFromJavascriptWouldNotWrite) {
    const SealedJavaScriptModule module{"m", "1"};
    const std::string text =
        ProgramSource::from_javascript("main.js", kText, {{"m", core::sha256_digest("1")}}, {}, {module})
            .serialize_canonical();
    const std::string good_hash = ProgramSource::parse(text).source_hash();
    // Offset 7 skips the 7-character "sha256:" prefix of the digest. When the first hex digit is
    // 'a', the code writes "bbbbbbbb", and otherwise "aaaaaaaa", so the first replaced character
    // always differs and the tampered hash never equals the good one.
    const std::string tampered_hash =
        replace(text, good_hash.substr(7, 8), good_hash[7] == 'a' ? "bbbbbbbb" : "aaaaaaaa");
    // Each text differs from the serialized text by one change: a wrong hash, another id, another
    // kind or language, a module that no longer matches its import, an extra key, a space after
    // "format":1, a missing last character, 64 levels of nested brackets, or nothing at all. The
    // space case shows that parse takes only the exact canonical spacing.
    const std::string cases[] = {
        tampered_hash,
        replace(text, "main.js", "other.js"),  // content changed, id kept
        replace(text, "\"kind\":\"JavaScript\"", "\"kind\":\"CppBuilder\""),
        replace(text, "\"kind\":\"JavaScript\"", "\"kind\":\"Python\""),
        replace(text, "\"language\":\"javascript\"", "\"language\":\"python\""),
        replace(text, "\"text\":\"1\"", "\"text\":\"2\""),  // module no longer answers its hash
        replace(text, "{\"document\"", "{\"extra\":1,\"document\""),
        replace(text, "{\"format\":1,", "{\"format\":1, "),
        text.substr(0, text.size() - 1),
        std::string(64, '[') + std::string(64, ']'),
        "",
    };
    for (const std::string& bad : cases) EXPECT_THROW(ProgramSource::parse(bad), std::invalid_argument) << bad;
}
