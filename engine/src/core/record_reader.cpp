/*
 * Reads the members of one JSON object by name, checking each against an expected shape or integer
 * range and turning any mismatch into a ReadFault. Lookups go through find, which counts the
 * members it reaches so that finish can tell whether any were left unread. Faults go through fail,
 * which hands the fault to the rules' hook and then throws std::invalid_argument. nested builds a
 * reader for a child object that keeps the same rules.
 */
#include "tovaline/core/record_reader.hpp"

#include <limits>
#include <stdexcept>

namespace tovaline::core {

namespace {

// Builds the message as where, then the quoted member name, then the problem, e.g. "job: member
// \"size\" is missing". A fault about the object itself, or one with no name, leaves out the
// member part.
[[noreturn]] void throw_invalid_argument(const ReadFault& fault) {
    if (fault.kind == ReadFault::Kind::not_an_object || fault.name.empty()) {
        throw std::invalid_argument(std::string(fault.where) + ": " + std::string(fault.problem));
    }
    throw std::invalid_argument(std::string(fault.where) + ": member \"" + std::string(fault.name) + "\" " +
                                std::string(fault.problem));
}

// Whether a value has the type the shape asks for (integers: their readers check the range too).
bool has_shape(const json& value, JSONShape shape) {
    switch (shape) {
        case JSONShape::object: return value.is_object();
        case JSONShape::array:
        case JSONShape::strings: return value.is_array();
        case JSONShape::string: return value.is_string();
        case JSONShape::boolean: return value.is_boolean();
        // Integer and any shapes pass here: the integer readers do their own checks, and any
        // accepts every value.
        default: return true;
    }
}

}  // namespace

// Only called after has_shape has refused a value, so the default serves the string shape; integer
// and any never fail there.
std::string_view must_be(JSONShape shape) {
    switch (shape) {
        case JSONShape::object: return "must be an object";
        case JSONShape::array:
        case JSONShape::strings: return "must be an array";
        case JSONShape::boolean: return "must be true or false";
        default: return "must be a string";
    }
}

RecordReader::RecordReader(const json& object, std::string where) : RecordReader(object, std::move(where), {}) {}

RecordReader::RecordReader(const json& object, std::string where, ReadRules rules)
    : object_(object), where_(std::move(where)), rules_(std::move(rules)) {
    // Checked at construction, since every later lookup reads the value as an object map.
    if (!object_.is_object()) fail(ReadFault::Kind::not_an_object, {}, JSONShape::object, &object_, "expected an object");
}

RecordReader RecordReader::nested(const json& object, std::string where) const {
    return RecordReader(object, std::move(where), rules_);
}

void RecordReader::fail(ReadFault::Kind kind, std::string_view name, JSONShape expected, const json* found,
                        std::string_view problem, std::optional<std::size_t> index) const {
    const ReadFault fault{kind, where_, name, index, expected, found, problem};
    // The hook sees the fault first; if it returns, the plain exception is thrown anyway, so fail
    // never returns normally.
    if (rules_.fail) rules_.fail(fault);
    throw_invalid_argument(fault);
}

void RecordReader::refuse(std::string_view name, std::string_view what) const {
    fail(ReadFault::Kind::refused, name, JSONShape::any, nullptr, what);
}

const json* RecordReader::find(std::string_view name) {
    for (const auto& entry : object_.get_ref<const json::object_t&>()) {
        if (entry.first == name) {
            // Counted before the null check, so a null taken as absent still counts as read for
            // finish; each successful lookup adds one.
            ++read_;
            if (rules_.null_is_absent && entry.second.is_null()) return nullptr;
            return &entry.second;
        }
    }
    return nullptr;
}

// Unlike find, this neither counts toward finish nor treats null as absent: a member holding null
// is reported present.
bool RecordReader::has(std::string_view name) const {
    for (const auto& entry : object_.get_ref<const json::object_t&>()) {
        if (entry.first == name) return true;
    }
    return false;
}

const json& RecordReader::require(std::string_view name, JSONShape expected) {
    const json* found = find(name);
    // fail throws, so the dereference below is only reached when a member was found.
    if (found == nullptr) fail(ReadFault::Kind::missing, name, expected, nullptr, "is missing");
    return *found;
}

const json& RecordReader::shaped(std::string_view name, JSONShape shape) {
    const json& found = require(name, shape);
    if (!has_shape(found, shape)) fail(ReadFault::Kind::wrong_type, name, shape, &found, must_be(shape));
    return found;
}

const json* RecordReader::optional_shaped(std::string_view name, JSONShape shape) {
    const json* found = find(name);
    // An absent member, or a null one under null_is_absent, yields nullptr with no fault; only a
    // present value of the wrong type fails.
    if (found != nullptr && !has_shape(*found, shape)) fail(ReadFault::Kind::wrong_type, name, shape, found, must_be(shape));
    return found;
}

const std::string& RecordReader::string(std::string_view name) {
    return shaped(name, JSONShape::string).get_ref<const std::string&>();
}

std::optional<std::string> RecordReader::optional_string(std::string_view name) {
    const json* found = optional_shaped(name, JSONShape::string);
    if (found == nullptr) return std::nullopt;
    return found->get<std::string>();
}

std::vector<std::string> RecordReader::strings_of(std::string_view name, const json& items) const {
    std::vector<std::string> out;
    out.reserve(items.size());
    // The element's index goes into the fault: for ["a", 3] the failure names index 1.
    for (std::size_t i = 0; i < items.size(); ++i) {
        const json& item = items[i];
        if (!item.is_string()) {
            fail(ReadFault::Kind::wrong_type, name, JSONShape::strings, &item, "must be an array of strings", i);
        }
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::vector<std::string> RecordReader::strings(std::string_view name) {
    return strings_of(name, shaped(name, JSONShape::strings));
}

std::optional<std::vector<std::string>> RecordReader::optional_strings(std::string_view name) {
    const json* found = optional_shaped(name, JSONShape::strings);
    if (found == nullptr) return std::nullopt;
    return strings_of(name, *found);
}

std::uint64_t RecordReader::u64(std::string_view name) {
    const json& found = require(name, JSONShape::integer);
    // Non-negative integers read as unsigned; anything else is no count.
    if (!found.is_number_unsigned()) {
        fail(ReadFault::Kind::wrong_type, name, JSONShape::integer, &found, "must be an integer from 0 to 2^64-1");
    }
    return found.get<std::uint64_t>();
}

std::uint32_t RecordReader::u32(std::string_view name) {
    const json& found = require(name, JSONShape::integer);
    // The range is checked on the 64-bit value before narrowing, so 4294967296 fails rather than
    // wrapping to 0.
    if (!found.is_number_unsigned() || found.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
        fail(ReadFault::Kind::wrong_type, name, JSONShape::integer, &found, "must be an integer from 0 to 2^32-1");
    }
    return static_cast<std::uint32_t>(found.get<std::uint64_t>());
}

std::int32_t RecordReader::i32(std::string_view name) {
    const json& found = require(name, JSONShape::integer);
    // Non-negative values up to 2147483647 take this branch; 3000000000 is unsigned but too big,
    // so it falls through to the fault.
    if (found.is_number_unsigned() && found.get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max()) {
        return static_cast<std::int32_t>(found.get<std::uint64_t>());
    }
    // Negative integers are held as signed: -5 passes, while -3000000000 is below the 32-bit
    // minimum and fails. Floating-point numbers fail both tests.
    if (found.is_number_integer() && !found.is_number_unsigned() &&
        found.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min()) {
        return static_cast<std::int32_t>(found.get<std::int64_t>());
    }
    fail(ReadFault::Kind::wrong_type, name, JSONShape::integer, &found, "must be a signed 32-bit integer");
}

std::uint8_t RecordReader::u8(std::string_view name) {
    const json& found = require(name, JSONShape::integer);
    // 256 fails as out of range; negatives fail as not unsigned.
    if (!found.is_number_unsigned() || found.get<std::uint64_t>() > 255) {
        fail(ReadFault::Kind::wrong_type, name, JSONShape::integer, &found, "must be an integer from 0 to 255");
    }
    return static_cast<std::uint8_t>(found.get<std::uint64_t>());
}

bool RecordReader::boolean(std::string_view name) { return shaped(name, JSONShape::boolean).get<bool>(); }

std::optional<bool> RecordReader::optional_boolean(std::string_view name) {
    const json* found = optional_shaped(name, JSONShape::boolean);
    if (found == nullptr) return std::nullopt;
    return found->get<bool>();
}

const json& RecordReader::value(std::string_view name) { return require(name, JSONShape::any); }

std::optional<json> RecordReader::optional_value(std::string_view name) {
    // Any type is accepted, and the found value is copied out.
    const json* found = find(name);
    if (found == nullptr) return std::nullopt;
    return *found;
}

const json& RecordReader::object(std::string_view name) { return shaped(name, JSONShape::object); }

const json* RecordReader::optional_object(std::string_view name) { return optional_shaped(name, JSONShape::object); }

const json& RecordReader::array(std::string_view name) { return shaped(name, JSONShape::array); }

const json* RecordReader::optional_array(std::string_view name) { return optional_shaped(name, JSONShape::array); }

void RecordReader::finish() const {
    // Compares the number of successful lookups with the object's member count: three members with
    // two read means one was never asked for.
    if (rules_.refuse_unknown && read_ != object_.size()) {
        fail(ReadFault::Kind::unknown_member, {}, JSONShape::any, nullptr, "holds members this engine does not know");
    }
}

void RecordReader::only(std::initializer_list<std::string_view> names, std::string_view kept_prefix) const {
    for (const auto& [key, item] : object_.get_ref<const json::object_t&>()) {
        // rfind at position 0 tests whether the key starts with the prefix; an empty prefix
        // exempts no member from the check.
        if (!kept_prefix.empty() && key.rfind(kept_prefix, 0) == 0) continue;
        bool known = false;
        for (std::string_view name : names) known = known || key == name;
        // Fails at the first unknown key and names it; unlike finish, this does not depend on what
        // has been read.
        if (!known) fail(ReadFault::Kind::unknown_member, key, JSONShape::any, &item, "is not a known member");
    }
}

}  // namespace tovaline::core
