#pragma once
// The seams an engine lends its runs, each an ordered list of named entries
// that the layers above the graph core put there (the hooks, a strict profile,
// a host's own code): interceptors around every provider call and every tool
// call, and observers of the run's milestones. Entries act in the order they
// were added; adding a name again replaces that entry where it stands, so a
// layer that installs itself again keeps its place, and no layer's entries
// displace another's. The provider-call chain ends in the interposition when
// one is set: the call that answers in place of the node's provider.
//
// An engine keeps one immutable RunSeams and replaces it on every change; a
// run is lent what the one it started with holds, and a subgraph's nested run
// inherits its parent's.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovaline/graph/run_extensions.hpp"
#include "tovaline/graph/run_observer.hpp"
#include "tovaline/model/call_interceptors.hpp"
#include "tovaline/model/provider_interposition.hpp"

namespace tovaline::graph {

// Entries in the order they were added, each under a name of its own.
template <class Entry>
class NamedList {
public:
    using Entries = std::vector<std::pair<std::string, Entry>>;

    // Appends the entry, or replaces the one of that name in place.
    void put(std::string name, Entry entry) {
        for (auto& [existing, value] : entries_) {
            if (existing == name) {
                value = std::move(entry);
                return;
            }
        }
        entries_.emplace_back(std::move(name), std::move(entry));
    }
    // Nothing happens when no entry has the name.
    void remove(std::string_view name) {
        std::erase_if(entries_, [&](const auto& entry) { return entry.first == name; });
    }
    const Entries& entries() const noexcept { return entries_; }
    bool empty() const noexcept { return entries_.empty(); }

private:
    Entries entries_;
};

// Makes one run's interceptor from its metadata (owner scope, run id), so that
// what the interceptor reports names the run it acts for; an empty interceptor
// leaves that run alone.
using ProviderCallInterceptorFactory = std::function<model::ProviderCallInterceptors::Interceptor(const RunMetadata&)>;
using ToolCallInterceptorFactory = std::function<model::ToolCallInterceptors::Interceptor(const RunMetadata&)>;

struct RunSeams {
    NamedList<ProviderCallInterceptorFactory> provider_calls;
    NamedList<ToolCallInterceptorFactory> tool_calls;
    NamedList<std::shared_ptr<const RunObserver>> observers;
    std::shared_ptr<const model::ProviderInterposition> interposition;  // null: the nodes' providers answer

    // Puts what a run with `metadata` is lent into its extensions: its
    // provider-call and tool-call chains (null when empty), the interposition
    // and one observer that tells every observer in turn (null without any).
    void lend(const RunMetadata& metadata, RunExtensions& extensions) const;
};

}  // namespace tovaline::graph
