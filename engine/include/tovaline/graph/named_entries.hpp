#pragma once
// A thread-safe map from names to immutable entries. An entry is handed out
// shared, so a caller keeps using the one it found even when the name is
// registered again meanwhile; no lock is held while the caller uses it.

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>
#include "tovaline/core/fork_safe_mutex.hpp"

namespace tovaline::graph {

template <class Entry>
class NamedEntries {
public:
    // Registering a name again replaces the earlier entry for every later lookup.
    void put(std::string name, std::shared_ptr<const Entry> entry) {
        std::unique_lock lock(mutex_);
        entries_.insert_or_assign(std::move(name), std::move(entry));
    }

    // Null when absent.
    std::shared_ptr<const Entry> find(std::string_view name) const {
        std::shared_lock lock(mutex_);
        auto it = entries_.find(name);
        return it == entries_.end() ? nullptr : it->second;
    }

    std::vector<std::string> sorted_names() const {
        std::vector<std::string> out;
        {
            std::shared_lock lock(mutex_);
            out.reserve(entries_.size());
            for (const auto& [name, entry] : entries_) out.push_back(name);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    mutable core::ForkSafeMutex<std::shared_mutex> mutex_{"a registry"};
    std::unordered_map<std::string, std::shared_ptr<const Entry>, Hash, std::equal_to<>> entries_;
};

}  // namespace tovaline::graph
