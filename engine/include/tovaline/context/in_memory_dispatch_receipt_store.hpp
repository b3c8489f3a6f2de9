/*
 * Keeps dispatch receipts and their outcomes in two maps keyed by dispatch id, under one mutex, so
 * nothing outlives the process. It derives only from ProviderDispatchReceiptStore, not from the
 * durable store, so it cannot fill a StrictRuntimeProfileConfig, which takes a
 * DurableProviderDispatchReceiptStore.
 */
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "tovaline/context/dispatch_receipt_store.hpp"
#include "tovaline/core/fork_safe_mutex.hpp"

namespace tovaline::context {

// Dispatch receipts and outcomes in this process's memory; safe for concurrent use.
class InMemoryProviderDispatchReceiptStore : public ProviderDispatchReceiptStore {
public:
    ProviderDispatchReceiptPutResult persist(const ProviderDispatchReceipt& receipt) override;
    ProviderDispatchState state(std::string_view dispatch_id) override;
    virtual ProviderDispatchOutcomePutResult settle(std::string_view dispatch_id,
                                                    const ProviderDispatchOutcomeReceipt& outcome);
    virtual std::optional<ProviderDispatchOutcomeReceipt> outcome(std::string_view dispatch_id,
                                                                  std::string_view dispatch_receipt_id);

private:
    core::ForkSafeMutex<std::mutex> mutex_{"InMemoryProviderDispatchReceiptStore"};
    // std::less<> lets the string_view dispatch ids given to state and settle find entries without
    // building a std::string.
    std::map<std::string, ProviderDispatchReceipt, std::less<>> receipts_;
    std::map<std::string, ProviderDispatchOutcomeReceipt, std::less<>> outcomes_;
};

}  // namespace tovaline::context
