/*
 * Decides, independently of any particular store, what a dispatch receipt store does with a
 * receipt or an outcome, and which state a dispatch is in given what it holds. Each judge receives
 * only the ids the store already holds for the dispatch, so the store looks them up under its own
 * lock and writes only when the judge returns nullopt. check_settling needs no stored data, so it
 * can run before any lookup, and it throws for an outcome that cannot settle the named dispatch.
 */
#include "dispatch_rules.hpp"

#include <stdexcept>

#include "tovaline/core/enum_names.hpp"
#include "tovaline/core/message_text.hpp"

namespace tovaline::context::detail {

std::optional<ProviderDispatchReceiptPutResult> judge_persist(const ProviderDispatchReceipt& receipt,
                                                              const std::optional<std::string>& stored_receipt_id) {
    // Nothing is held for this dispatch, so the caller stores the receipt. A repeat of the same
    // receipt id answers AlreadyPresent, and a different receipt under the same dispatch id
    // answers Conflict.
    if (!stored_receipt_id) return std::nullopt;
    return *stored_receipt_id == receipt.id() ? ProviderDispatchReceiptPutResult::AlreadyPresent
                                              : ProviderDispatchReceiptPutResult::Conflict;
}

void check_settling(std::string_view dispatch_id, const ProviderDispatchOutcomeReceipt& outcome) {
    if (outcome.dispatch_id() != dispatch_id) {
        throw std::invalid_argument("settle: the outcome belongs to dispatch " + core::quote(outcome.dispatch_id()) +
                                    ", not to " + core::quote(dispatch_id));
    }
    // Only the three states that end a dispatch are accepted here; any other state (such as
    // AdmittedPending) throws instead of being stored as an outcome.
    switch (outcome.state()) {
        case ProviderDispatchState::Succeeded:
        case ProviderDispatchState::Failed:
        case ProviderDispatchState::ReconciliationRequired:
            return;
        default:
            throw std::invalid_argument("settle: an outcome in state " +
                                        std::string(core::name_of(outcome.state(), "settle: state")) +
                                        " settles nothing (Succeeded, Failed or ReconciliationRequired)");
    }
}

std::optional<ProviderDispatchOutcomePutResult> judge_settle(const ProviderDispatchOutcomeReceipt& outcome,
                                                             const std::optional<std::string>& stored_receipt_id,
                                                             const std::optional<std::string>& stored_outcome_id) {
    // The order of these checks matters. A missing receipt wins first. Then an outcome naming a
    // receipt other than the stored one is a Conflict even when no outcome is held yet. Only after
    // both pass is an already held outcome compared by id.
    if (!stored_receipt_id) return ProviderDispatchOutcomePutResult::MissingDispatch;
    if (*stored_receipt_id != outcome.dispatch_receipt_id()) return ProviderDispatchOutcomePutResult::Conflict;
    if (!stored_outcome_id) return std::nullopt;
    return *stored_outcome_id == outcome.id() ? ProviderDispatchOutcomePutResult::AlreadyPresent
                                              : ProviderDispatchOutcomePutResult::Conflict;
}

ProviderDispatchState state_of(bool has_receipt, const std::optional<ProviderDispatchState>& outcome_state) {
    // Without a receipt the answer is Missing even if an outcome were passed. With a receipt but
    // no outcome the dispatch is AdmittedPending, and otherwise it is the settled outcome's own
    // state.
    if (!has_receipt) return ProviderDispatchState::Missing;
    return outcome_state.value_or(ProviderDispatchState::AdmittedPending);
}

}  // namespace tovaline::context::detail
