#include "tovaline/core/record_reader.hpp"

#include <limits>
#include <stdexcept>

namespace tovaline::core {

RecordReader::RecordReader(const json& object, std::string where) : object_(object), where_(std::move(where)) {
    if (!object_.is_object()) throw std::invalid_argument(where_ + ": expected an object");
}

void RecordReader::refuse(std::string_view name, std::string_view what) const {
    throw std::invalid_argument(where_ + ": member \"" + std::string(name) + "\" " + std::string(what));
}

const json* RecordReader::find(std::string_view name) {
    for (const auto& entry : object_.get_ref<const json::object_t&>()) {
        if (entry.first == name) {
            ++read_;
            return &entry.second;
        }
    }
    return nullptr;
}

const json& RecordReader::require(std::string_view name) {
    const json* found = find(name);
    if (found == nullptr) refuse(name, "is missing");
    return *found;
}

const std::string& RecordReader::string(std::string_view name) {
    const json& found = require(name);
    if (!found.is_string()) refuse(name, "must be a string");
    return found.get_ref<const std::string&>();
}

std::optional<std::string> RecordReader::optional_string(std::string_view name) {
    const json* found = find(name);
    if (found == nullptr) return std::nullopt;
    if (!found->is_string()) refuse(name, "must be a string");
    return found->get<std::string>();
}

std::vector<std::string> RecordReader::strings(std::string_view name) {
    const json& found = array(name);
    std::vector<std::string> items;
    items.reserve(found.size());
    for (const json& item : found) {
        if (!item.is_string()) refuse(name, "must be an array of strings");
        items.push_back(item.get<std::string>());
    }
    return items;
}

std::uint64_t RecordReader::u64(std::string_view name) {
    const json& found = require(name);
    // Non-negative integers read as unsigned; anything else is no count.
    if (!found.is_number_unsigned()) refuse(name, "must be an integer from 0 to 2^64-1");
    return found.get<std::uint64_t>();
}

std::uint32_t RecordReader::u32(std::string_view name) {
    const json& found = require(name);
    if (!found.is_number_unsigned() || found.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
        refuse(name, "must be an integer from 0 to 2^32-1");
    }
    return static_cast<std::uint32_t>(found.get<std::uint64_t>());
}

std::int32_t RecordReader::i32(std::string_view name) {
    const json& found = require(name);
    if (found.is_number_unsigned() && found.get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max()) {
        return static_cast<std::int32_t>(found.get<std::uint64_t>());
    }
    if (found.is_number_integer() && !found.is_number_unsigned() &&
        found.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min()) {
        return static_cast<std::int32_t>(found.get<std::int64_t>());
    }
    refuse(name, "must be a signed 32-bit integer");
}

std::uint8_t RecordReader::u8(std::string_view name) {
    const json& found = require(name);
    if (!found.is_number_unsigned() || found.get<std::uint64_t>() > 255) refuse(name, "must be an integer from 0 to 255");
    return static_cast<std::uint8_t>(found.get<std::uint64_t>());
}

bool RecordReader::boolean(std::string_view name) {
    const json& found = require(name);
    if (!found.is_boolean()) refuse(name, "must be true or false");
    return found.get<bool>();
}

const json& RecordReader::value(std::string_view name) { return require(name); }

std::optional<json> RecordReader::optional_value(std::string_view name) {
    const json* found = find(name);
    if (found == nullptr) return std::nullopt;
    return *found;
}

const json& RecordReader::object(std::string_view name) {
    const json& found = require(name);
    if (!found.is_object()) refuse(name, "must be an object");
    return found;
}

const json& RecordReader::array(std::string_view name) {
    const json& found = require(name);
    if (!found.is_array()) refuse(name, "must be an array");
    return found;
}

void RecordReader::finish() const {
    if (read_ != object_.size()) {
        throw std::invalid_argument(where_ + ": holds members this engine does not know");
    }
}

}  // namespace tovaline::core
