#pragma once
// Strict reading of one sealed record's body (an object of the canonical form):
// every member must be there with its exact JSON type, and finish() refuses a
// member that nobody read. Failures are std::invalid_argument naming the record
// type and the member.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovaline/core/json.hpp"

namespace tovaline::core {

class RecordReader {
public:
    // `where` names the record in messages ("context epoch", "... message").
    RecordReader(const json& object, std::string where);

    const std::string& string(std::string_view name);
    std::optional<std::string> optional_string(std::string_view name);  // absent member: nullopt
    std::vector<std::string> strings(std::string_view name);            // an array of strings
    std::uint64_t u64(std::string_view name);
    std::uint32_t u32(std::string_view name);
    std::int32_t i32(std::string_view name);
    std::uint8_t u8(std::string_view name);
    bool boolean(std::string_view name);
    const json& value(std::string_view name);                 // any JSON value
    std::optional<json> optional_value(std::string_view name);  // absent member: nullopt
    const json& object(std::string_view name);
    const json& array(std::string_view name);

    // Refuses a body that holds members no read asked for.
    void finish() const;

    [[noreturn]] void refuse(std::string_view name, std::string_view what) const;

private:
    const json* find(std::string_view name);
    const json& require(std::string_view name);

    const json& object_;
    std::string where_;
    std::size_t read_ = 0;
};

}  // namespace tovaline::core
