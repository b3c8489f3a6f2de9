/*
 * Maps a name to its position in the given list, or -1 when absent; short lists are scanned in
 * order, longer ones also get a hash index.
 */
#include "tovaline/graph/name_index.hpp"

#include <utility>

namespace tovaline::graph {

NameIndex::NameIndex(std::vector<std::string> names) : names_(std::move(names)) {
    if (names_.size() <= kScannedNames) return;
    hashed_.reserve(names_.size());
    // With duplicate names emplace keeps the first, so both lookup paths return the lowest index.
    for (std::size_t i = 0; i < names_.size(); ++i) hashed_.emplace(names_[i], static_cast<int>(i));
}

int NameIndex::find(std::string_view name) const noexcept {
    if (names_.size() > kScannedNames) {
        auto it = hashed_.find(name);
        return it == hashed_.end() ? -1 : it->second;
    }
    for (std::size_t i = 0; i < names_.size(); ++i) {
        if (names_[i] == name) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace tovaline::graph
