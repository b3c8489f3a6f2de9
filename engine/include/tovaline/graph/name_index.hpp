#pragma once
// Positions of a fixed list of names (a graph's channels, its nodes). A run
// asks for them many times a step (every write names its channel), and most
// graphs have a few: comparing each name costs less there than hashing the one
// asked for, so a hash map is made only for a longer list.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tovaline::graph {

class NameIndex {
public:
    NameIndex() = default;
    // The first of names that repeat is the one found.
    explicit NameIndex(std::vector<std::string> names);

    // Position of `name`, or -1 when it is not in the list.
    int find(std::string_view name) const noexcept;

private:
    // Lists up to this long are searched name by name.
    static constexpr std::size_t kScannedNames = 8;

    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    std::vector<std::string> names_;  // its own copies: an owner copied or moved leaves none dangling
    std::unordered_map<std::string, int, Hash, std::equal_to<>> hashed_;  // empty for a short list
};

}  // namespace tovaline::graph
