#pragma once
// Strict reading of JSON objects from outside the engine: sealed record bodies,
// stored rows, protocol replies, graph definitions. By default every member must
// be there with its exact JSON type, finish() refuses a member that nobody read,
// and failures are std::invalid_argument naming the record and the member.
// Readers of other sources keep their own wording and leniency through
// ReadRules: a null member read as a missing one, unknown members accepted, and
// a failure callable that words the fault and throws the caller's exception.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovaline/core/json.hpp"

namespace tovaline::core {

// What a member (or an item of an array member) had to be.
enum class JSONShape { any, object, array, string, strings, boolean, integer };

// The reader's words for a member of the wrong type ("must be an object");
// an integer's words name its range, so they are the fault's own.
std::string_view must_be(JSONShape shape);

// One thing a read found wrong, handed to ReadRules::fail.
struct ReadFault {
    enum class Kind {
        not_an_object,   // the record itself is no object
        missing,         // a required member is absent (or null, under null_is_absent)
        wrong_type,      // the member, or its item at `index`, has another type or range
        unknown_member,  // a member no read asked for, or outside only()'s list
        refused,         // the caller's own check (RecordReader::refuse)
    };
    Kind kind;
    std::string_view where;            // the record, as its reader names it
    std::string_view name;             // the member; empty when the record itself is at fault
    std::optional<std::size_t> index;  // the wrong item of an array member
    JSONShape expected;
    const json* found;                 // the value read; nullptr when missing
    std::string_view problem;          // the reader's own words: "is missing", "must be a string", ...
};

struct ReadRules {
    // finish() refuses members no read asked for; off, they are accepted.
    bool refuse_unknown = true;
    // A member holding null reads as absent: optional reads give nullopt, required ones fail as missing.
    bool null_is_absent = false;
    // Words the fault and throws. Empty: std::invalid_argument("<where>: member \"<name>\" <problem>").
    // A callable that returns anyway falls back to that.
    std::function<void(const ReadFault&)> fail;
};

class RecordReader {
public:
    // `where` names the record in messages ("context epoch", "... message").
    RecordReader(const json& object, std::string where);
    RecordReader(const json& object, std::string where, ReadRules rules);
    // The reader keeps a reference to the object: a temporary would dangle.
    RecordReader(json&&, std::string) = delete;
    RecordReader(json&&, std::string, ReadRules) = delete;

    // A reader of a nested object under the same rules.
    RecordReader nested(const json& object, std::string where) const;
    RecordReader nested(json&&, std::string) const = delete;

    // Whether the member is there at all, null or not: where a null is refused
    // although an absent member is not.
    bool has(std::string_view name) const;

    const std::string& string(std::string_view name);
    std::optional<std::string> optional_string(std::string_view name);  // absent member: nullopt
    std::vector<std::string> strings(std::string_view name);            // an array of strings
    std::optional<std::vector<std::string>> optional_strings(std::string_view name);
    std::uint64_t u64(std::string_view name);
    std::uint32_t u32(std::string_view name);
    std::int32_t i32(std::string_view name);
    std::uint8_t u8(std::string_view name);
    bool boolean(std::string_view name);
    std::optional<bool> optional_boolean(std::string_view name);
    const json& value(std::string_view name);                 // any JSON value
    std::optional<json> optional_value(std::string_view name);  // absent member: nullopt
    const json& object(std::string_view name);
    const json* optional_object(std::string_view name);  // absent member: nullptr
    const json& array(std::string_view name);
    const json* optional_array(std::string_view name);   // absent member: nullptr

    // Refuses a body that holds members no read asked for (unless the rules accept them).
    void finish() const;
    // Refuses now any member outside `names`, naming the first: for readers whose
    // callers see an unknown member reported before anything else is read.
    // Members whose names begin with `kept_prefix` (when given) pass: kept for someone else.
    void only(std::initializer_list<std::string_view> names, std::string_view kept_prefix = {}) const;

    [[noreturn]] void refuse(std::string_view name, std::string_view what) const;

private:
    const json* find(std::string_view name);
    const json& require(std::string_view name, JSONShape expected);
    const json& shaped(std::string_view name, JSONShape shape);           // present and of that type
    const json* optional_shaped(std::string_view name, JSONShape shape);  // absent: nullptr
    [[noreturn]] void fail(ReadFault::Kind kind, std::string_view name, JSONShape expected, const json* found,
                           std::string_view problem, std::optional<std::size_t> index = std::nullopt) const;
    std::vector<std::string> strings_of(std::string_view name, const json& items) const;

    const json& object_;
    std::string where_;
    ReadRules rules_;
    std::size_t read_ = 0;
};

}  // namespace tovaline::core
