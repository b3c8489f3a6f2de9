#pragma once
// Where provider dispatches are journaled. persist is the one guard against
// sending a dispatch twice: only a Stored answer admits the dispatch, while
// AlreadyPresent and Conflict refuse it. A state of Unavailable means the store
// cannot tell, never "not yet sent".
//
// The engine's stores answer:
//   persist: Stored for a new dispatch id, AlreadyPresent for the same receipt
//     again, Conflict for another receipt under a dispatch id already used;
//   state: Missing without a receipt, AdmittedPending until it is settled, then
//     the state of its outcome;
//   settle: std::invalid_argument for an outcome of another dispatch or with a
//     state that settles nothing (Unavailable, Missing, AdmittedPending);
//     MissingDispatch without a receipt; Conflict for an outcome of another
//     receipt, or another outcome once one is stored; AlreadyPresent for the
//     same outcome again; otherwise Stored;
//   outcome: the stored outcome of that dispatch and receipt, if any.

#include <optional>
#include <string_view>

#include "tovaline/context/dispatch_receipts.hpp"
#include "tovaline/context/enumerations.hpp"

namespace tovaline::context {

class ProviderDispatchReceiptStore {
public:
    virtual ~ProviderDispatchReceiptStore() = default;
    virtual ProviderDispatchReceiptPutResult persist(const ProviderDispatchReceipt& receipt) = 0;
    // `key` may partition a store; by default it is ignored.
    virtual ProviderDispatchReceiptPutResult persist_keyed(std::string_view key, const ProviderDispatchReceipt& receipt) {
        (void)key;
        return persist(receipt);
    }
    virtual ProviderDispatchState state(std::string_view dispatch_id) {
        (void)dispatch_id;
        return ProviderDispatchState::Unavailable;
    }
    virtual ProviderDispatchState state_keyed(std::string_view key, std::string_view dispatch_id) {
        (void)key;
        return state(dispatch_id);
    }
};

class ProviderDispatchOutcomeStore {
public:
    virtual ~ProviderDispatchOutcomeStore() = default;
    virtual ProviderDispatchOutcomePutResult settle(std::string_view dispatch_id,
                                                    const ProviderDispatchOutcomeReceipt& outcome) = 0;
    virtual std::optional<ProviderDispatchOutcomeReceipt> outcome(std::string_view dispatch_id,
                                                                  std::string_view dispatch_receipt_id) = 0;
};

// A store that also settles outcomes and keeps both across processes.
class DurableProviderDispatchReceiptStore : public ProviderDispatchReceiptStore, public ProviderDispatchOutcomeStore {
public:
    // False when this store was opened on no file (SQLite's ":memory:"): a
    // journal that dies with the process cannot stop a dispatch being sent twice.
    virtual bool survives_process() const { return true; }
};

}  // namespace tovaline::context
