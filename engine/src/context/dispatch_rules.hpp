#pragma once
// How the engine's dispatch receipt stores judge a write and answer a state
// (dispatch_receipt_store.hpp), once for all of them. Each judge is given what
// the store holds for the dispatch id and says what to answer; nullopt means
// "write it and answer Stored".

#include <optional>
#include <string>
#include <string_view>

#include "tovaline/context/dispatch_receipts.hpp"
#include "tovaline/context/enumerations.hpp"

namespace tovaline::context::detail {

std::optional<ProviderDispatchReceiptPutResult> judge_persist(const ProviderDispatchReceipt& receipt,
                                                              const std::optional<std::string>& stored_receipt_id);

// std::invalid_argument for an outcome of another dispatch or one that settles nothing.
void check_settling(std::string_view dispatch_id, const ProviderDispatchOutcomeReceipt& outcome);

std::optional<ProviderDispatchOutcomePutResult> judge_settle(const ProviderDispatchOutcomeReceipt& outcome,
                                                             const std::optional<std::string>& stored_receipt_id,
                                                             const std::optional<std::string>& stored_outcome_id);

ProviderDispatchState state_of(bool has_receipt, const std::optional<ProviderDispatchState>& outcome_state);

}  // namespace tovaline::context::detail
