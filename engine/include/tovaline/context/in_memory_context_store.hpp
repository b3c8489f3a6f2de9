/*
 * Keeps history feeds and artifacts in two maps behind one mutex, so nothing survives the process.
 * Feeds are keyed by owner and feed id, and artifacts by owner and artifact id, so equal ids under
 * two owners never meet.
 */
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tovaline/context/context_store.hpp"
#include "tovaline/core/fork_safe_mutex.hpp"

namespace tovaline::context {

// A context store in this process's memory, for tests and short-lived hosts.
class InMemoryContextStore : public ContextStore {
public:
    ContextStoreAppendResult append_history(const ContextStoreFeed& feed, const RuntimeHistoryRecord& record,
                                            const std::optional<std::string>& expected_head) override;
    ContextStoreHead history_head(const ContextStoreFeed& feed) override;
    ContextHistoryRange snapshot_history(const ContextStoreFeed& feed, std::uint64_t from_sequence,
                                         std::uint64_t through_sequence) override;
    std::string hydrate_history(const ContextHistoryRange& range) override;
    ContextArtifactPutResult put_artifact(std::string_view owner_id, const ContextArtifact& artifact) override;
    std::optional<ContextArtifact> get_artifact(std::string_view owner_id, std::string_view artifact_id) override;

private:
    using Key = std::pair<std::string, std::string>;  // (owner id, feed id) or (owner id, artifact id)
    std::vector<RuntimeHistoryRecord> stretch(const ContextStoreFeed& feed, std::uint64_t from_sequence,
                                              std::uint64_t through_sequence) const;

    // One lock guards both maps.
    core::ForkSafeMutex<std::mutex> mutex_{"InMemoryContextStore"};
    // A sequence window therefore maps straight to indexes: sequences 2 through 4 are indexes 1
    // through 3, and sequence 0 has no record.
    std::map<Key, std::vector<RuntimeHistoryRecord>> feeds_;  // record i has sequence i + 1
    std::map<Key, ContextArtifact> artifacts_;
};

}  // namespace tovaline::context
