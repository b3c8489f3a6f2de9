#pragma once
// Values a layer above the graph core lends a run without the core knowing
// their types (the agents' tool gate, for one): one value per type, shared and
// immutable. An engine keeps a set; each run copies it at its start, adds what
// its engine's seams lend it (run_seams.hpp), its nodes read it through
// RunContext and a subgraph hands it to its nested run.

#include <memory>
#include <typeindex>
#include <utility>
#include <vector>

namespace tovaline::graph {

class RunExtensions {
public:
    // The value of type T; null when none is set.
    template <class T>
    std::shared_ptr<const T> get() const noexcept {
        for (const auto& [type, value] : entries_) {
            if (type == typeid(T)) return std::static_pointer_cast<const T>(value);
        }
        return nullptr;
    }

    // Sets (or with null, removes) the value of type T; returns the previous one
    // so that the caller decides where it is released.
    template <class T>
    std::shared_ptr<const void> set(std::shared_ptr<const T> value) {
        return exchange(typeid(T), std::move(value));
    }

    bool empty() const noexcept { return entries_.empty(); }

private:
    std::shared_ptr<const void> exchange(std::type_index type, std::shared_ptr<const void> value) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->first != type) continue;
            std::shared_ptr<const void> previous = std::move(it->second);
            if (value) {
                it->second = std::move(value);
            } else {
                entries_.erase(it);
            }
            return previous;
        }
        if (value) entries_.emplace_back(type, std::move(value));
        return nullptr;
    }

    std::vector<std::pair<std::type_index, std::shared_ptr<const void>>> entries_;
};

}  // namespace tovaline::graph
