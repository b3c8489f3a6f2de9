#pragma once

#include <memory>
#include <string>

#include "tovaline/context/context_store.hpp"

namespace tovaline::sqlite {
class Database;
}

namespace tovaline::context {

// A context store in a SQLite file (created when missing), shared by every
// process that opens it: write-ahead logging, a bounded wait for another
// writer, one transaction per write, synchronous commits. Each row keeps the
// record's canonical text beside its key columns; reads parse it again and
// refuse (std::runtime_error) a row that was changed behind the store's back.
class SQLiteContextStore : public DurableContextStore {
public:
    explicit SQLiteContextStore(std::string database_path);
    ~SQLiteContextStore() override;

    bool survives_process() const override;

    ContextStoreAppendResult append_history(const ContextStoreFeed& feed, const RuntimeHistoryRecord& record,
                                            const std::optional<std::string>& expected_head) override;
    ContextStoreHead history_head(const ContextStoreFeed& feed) override;
    ContextHistoryRange snapshot_history(const ContextStoreFeed& feed, std::uint64_t from_sequence,
                                         std::uint64_t through_sequence) override;
    std::string hydrate_history(const ContextHistoryRange& range) override;
    ContextArtifactPutResult put_artifact(std::string_view owner_id, const ContextArtifact& artifact) override;
    std::optional<ContextArtifact> get_artifact(std::string_view owner_id, std::string_view artifact_id) override;

private:
    std::unique_ptr<sqlite::Database> db_;
};

}  // namespace tovaline::context
