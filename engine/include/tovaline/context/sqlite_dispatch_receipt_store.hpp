#pragma once

#include <memory>
#include <string>

#include "tovaline/context/dispatch_receipt_store.hpp"

namespace tovaline::sqlite {
class Database;
}

namespace tovaline::context {

// Dispatch receipts and outcomes in a SQLite file (created when missing), with
// the SQLite context store's rules: write-ahead logging, a bounded wait for
// another writer, one transaction per write, synchronous commits, and rows
// re-parsed on read so that one changed outside the store is refused
// (std::runtime_error). May share its file with a SQLiteContextStore.
class SQLiteProviderDispatchReceiptStore : public DurableProviderDispatchReceiptStore {
public:
    explicit SQLiteProviderDispatchReceiptStore(std::string database_path);
    ~SQLiteProviderDispatchReceiptStore() override;

    bool survives_process() const override;

    ProviderDispatchReceiptPutResult persist(const ProviderDispatchReceipt& receipt) override;
    ProviderDispatchState state(std::string_view dispatch_id) override;
    ProviderDispatchOutcomePutResult settle(std::string_view dispatch_id,
                                            const ProviderDispatchOutcomeReceipt& outcome) override;
    std::optional<ProviderDispatchOutcomeReceipt> outcome(std::string_view dispatch_id,
                                                          std::string_view dispatch_receipt_id) override;

private:
    std::unique_ptr<sqlite::Database> db_;
};

}  // namespace tovaline::context
