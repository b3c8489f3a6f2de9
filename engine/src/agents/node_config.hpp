#pragma once
// Reading the `config` of a built-in node: every error names the node
// ("llm_call node 'agent': ...") and unknown members are refused.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "tovaline/core/json.hpp"

namespace tovaline::agents {

class NodeConfig {
public:
    // std::runtime_error when `config` is neither null nor an object, or has a
    // member that is not in `allowed`.
    NodeConfig(const json& config, std::string where, std::initializer_list<const char*> allowed);

    // The JSON Schema of a config read this way: an object with only these
    // members, any of which may be null (read as absent) unless it is required;
    // the whole config may be null (read as {}) when nothing is required.
    static json schema(json properties, const std::vector<std::string>& required = {});

    std::optional<std::string> text(const char* name) const;
    std::optional<double> number(const char* name) const;
    std::optional<std::int32_t> int32(const char* name) const;
    std::optional<bool> flag(const char* name) const;
    // A non-empty list of non-empty, distinct strings.
    std::optional<std::vector<std::string>> labels(const char* name) const;

    [[noreturn]] void fail(const std::string& what) const;
    const std::string& where() const noexcept { return where_; }

private:
    const json* find(const char* name) const;
    json config_;
    std::string where_;
};

}  // namespace tovaline::agents
