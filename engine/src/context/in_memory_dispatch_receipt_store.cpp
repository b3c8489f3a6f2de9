/*
 * Keeps dispatch receipts and their outcomes in memory, both keyed by dispatch id, under one
 * mutex. All decisions are left to dispatch_rules: each method looks up the ids held, asks the
 * matching judge, and writes only when that judge returns nullopt.
 */
#include "tovaline/context/in_memory_dispatch_receipt_store.hpp"

#include "dispatch_rules.hpp"

namespace tovaline::context {
namespace {

// find is called with a string_view, so each map must support heterogeneous lookup with a
// transparent comparator or hash.
template <class Map>
std::optional<std::string> id_in(const Map& map, std::string_view dispatch_id) {
    const auto found = map.find(dispatch_id);
    if (found == map.end()) return std::nullopt;
    return found->second.id();
}

}  // namespace

ProviderDispatchReceiptPutResult InMemoryProviderDispatchReceiptStore::persist(const ProviderDispatchReceipt& receipt) {
    std::lock_guard lock(mutex_);
    // The receipt is keyed by its own dispatch id, so a second receipt for the same dispatch is
    // judged against the first.
    if (auto answer = detail::judge_persist(receipt, id_in(receipts_, receipt.dispatch_id()))) return *answer;
    receipts_.emplace(receipt.dispatch_id(), receipt);
    return ProviderDispatchReceiptPutResult::Stored;
}

ProviderDispatchState InMemoryProviderDispatchReceiptStore::state(std::string_view dispatch_id) {
    std::lock_guard lock(mutex_);
    const auto outcome = outcomes_.find(dispatch_id);
    return detail::state_of(receipts_.find(dispatch_id) != receipts_.end(),
                            outcome == outcomes_.end() ? std::nullopt : std::optional(outcome->second.state()));
}

ProviderDispatchOutcomePutResult InMemoryProviderDispatchReceiptStore::settle(
    std::string_view dispatch_id, const ProviderDispatchOutcomeReceipt& outcome) {
    // The outcome is checked before the lock is taken. A wrong dispatch id or a state that does
    // not end a dispatch throws without reading or changing the store.
    detail::check_settling(dispatch_id, outcome);
    std::lock_guard lock(mutex_);
    if (auto answer = detail::judge_settle(outcome, id_in(receipts_, dispatch_id), id_in(outcomes_, dispatch_id))) {
        return *answer;
    }
    outcomes_.emplace(std::string(dispatch_id), outcome);
    return ProviderDispatchOutcomePutResult::Stored;
}

std::optional<ProviderDispatchOutcomeReceipt> InMemoryProviderDispatchReceiptStore::outcome(
    std::string_view dispatch_id, std::string_view dispatch_receipt_id) {
    std::lock_guard lock(mutex_);
    const auto found = outcomes_.find(dispatch_id);
    // An outcome is returned only when it was settled against the receipt id the caller names; for
    // any other receipt id the answer is nullopt, just as when none is held.
    if (found == outcomes_.end() || found->second.dispatch_receipt_id() != dispatch_receipt_id) return std::nullopt;
    return found->second;
}

}  // namespace tovaline::context
