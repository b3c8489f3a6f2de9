/*
 * Validates and reads the JSON config of a built-in node. The constructor rejects anything but an
 * object or null, and any member name outside the allowed list. The typed readers share find, so a
 * null member reads as absent and gives nullopt. A wrong type throws through fail, prefixed with
 * the node's description. schema builds the JSON Schema that matches these rules for registration.
 */
#include "node_config.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "tovaline/graph/node_factory.hpp"
#include "tovaline/core/message_text.hpp"

namespace tovaline::agents {

// A null config is read as an empty object, so a node given no config passes with every member
// absent.
NodeConfig::NodeConfig(const json& config, std::string where, std::initializer_list<const char*> allowed)
    : config_(config.is_null() ? json::object() : config), where_(std::move(where)) {
    if (!config_.is_object()) fail("config must be an object");
    for (const auto& [key, value] : config_.items()) {
        // Each member is checked, and the first unknown one met while iterating is the one
        // reported.
        if (std::none_of(allowed.begin(), allowed.end(), [&](const char* name) { return key == name; })) {
            fail("unknown config member " + core::quote(key));
        }
    }
}

json NodeConfig::schema(json properties, const std::vector<std::string>& required) {
    for (auto& [name, property] : properties.items()) {
        // Optional members go through graph::or_null so the schema admits null, which find reads
        // as absent. Required members are left as given.
        if (std::find(required.begin(), required.end(), name) == required.end()) property = graph::or_null(std::move(property));
    }
    json config{{"type", "object"}, {"additionalProperties", false}, {"properties", std::move(properties)}};
    // The whole config may be null only when nothing is required; otherwise it must be an object
    // listing the required members.
    if (required.empty()) return graph::or_null(std::move(config));
    config["required"] = required;
    return config;
}

void NodeConfig::fail(const std::string& what) const { throw std::runtime_error(where_ + ": " + what); }

const json* NodeConfig::find(const char* name) const {
    auto it = config_.find(name);
    // A member set to null cannot be told apart from one left out.
    return it == config_.end() || it->is_null() ? nullptr : &*it;
}

std::optional<std::string> NodeConfig::text(const char* name) const {
    const json* value = find(name);
    if (value == nullptr) return std::nullopt;
    if (!value->is_string()) fail(std::string(name) + " must be a string");
    return value->get<std::string>();
}

std::optional<double> NodeConfig::number(const char* name) const {
    const json* value = find(name);
    if (value == nullptr) return std::nullopt;
    if (!value->is_number()) fail(std::string(name) + " must be a number");
    return value->get<double>();
}

std::optional<std::int32_t> NodeConfig::int32(const char* name) const {
    const json* value = find(name);
    if (value == nullptr) return std::nullopt;
    // Non-integers such as 1.5 fail. An unsigned value is compared as uint64 before being read as
    // int64, so 3000000000 fails that test, while -5 passes every test.
    if (!value->is_number_integer() || (value->is_number_unsigned() && value->get<std::uint64_t>() > INT32_MAX) ||
        value->get<std::int64_t>() < std::numeric_limits<std::int32_t>::min() ||
        value->get<std::int64_t>() > std::numeric_limits<std::int32_t>::max()) {
        fail(std::string(name) + " must be a 32-bit integer");
    }
    return value->get<std::int32_t>();
}

std::optional<bool> NodeConfig::flag(const char* name) const {
    const json* value = find(name);
    if (value == nullptr) return std::nullopt;
    if (!value->is_boolean()) fail(std::string(name) + " must be true or false");
    return value->get<bool>();
}

std::optional<std::vector<std::string>> NodeConfig::labels(const char* name) const {
    const json* value = find(name);
    if (value == nullptr) return std::nullopt;
    const std::string rule = std::string(name) + " must be a non-empty list of distinct, non-empty strings";
    // An empty list fails like a wrong type, with the same message.
    if (!value->is_array() || value->empty()) fail(rule);
    std::vector<std::string> out;
    for (const auto& item : *value) {
        if (!item.is_string() || item.get<std::string>().empty()) fail(rule);
        // Duplicates are found by a linear search of the strings kept so far, so ["a", "a"] fails.
        // Order is preserved.
        if (std::find(out.begin(), out.end(), item.get<std::string>()) != out.end()) fail(rule);
        out.push_back(item.get<std::string>());
    }
    return out;
}

}  // namespace tovaline::agents
