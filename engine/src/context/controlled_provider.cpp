/*
 * Wraps a model provider so that each call is bound to an assembly receipt and recorded in a
 * dispatch receipt store. dispatch_async checks the request's normalized digest against the
 * assembly receipt and persists a dispatch receipt. It calls the provider only when the store
 * answers Stored, so an id admitted before is never sent again. Once the provider answers or
 * throws, an outcome receipt is settled: Succeeded with a response digest, or Failed with a
 * failure summary. dispatch is the blocking form, driving dispatch_async through core::run_here.
 */
#include "tovaline/context/controlled_provider.hpp"

#include <stdexcept>
#include <utility>

#include "message_body.hpp"
#include "tovaline/core/run_here.hpp"
#include "tovaline/context/in_memory_dispatch_receipt_store.hpp"
#include "tovaline/context/turn_assembler.hpp"
#include "tovaline/core/canonical_record.hpp"
#include "tovaline/core/compiler_false_reports.hpp"
#include "tovaline/core/message_text.hpp"

namespace tovaline::context {

namespace {

// Only the message body and stop_reason enter the digest, so other fields of the completion do not
// change it.
std::string response_digest(const model::ChatCompletion& completion) {
    return core::sha256_digest(core::canonical_json(
        json{{"message", detail::message_body(completion.message)}, {"stop_reason", completion.stop_reason}}));
}

// Picks the settling path by the store's concrete type. The durable outcome store is tried first,
// so a store of both kinds settles through that path.
ProviderDispatchOutcomePutResult settle(ProviderDispatchReceiptStore& store, const std::string& dispatch_id,
                                        const ProviderDispatchOutcomeReceipt& outcome) {
    if (auto* durable = dynamic_cast<ProviderDispatchOutcomeStore*>(&store)) return durable->settle(dispatch_id, outcome);
    if (auto* memory = dynamic_cast<InMemoryProviderDispatchReceiptStore*>(&store)) return memory->settle(dispatch_id, outcome);
    // A store that keeps no outcomes: the receipt stays AdmittedPending, which is the truth.
    return ProviderDispatchOutcomePutResult::Stored;
}

// What a store answered to a settle that stored nothing (a Python store may answer any number).
std::string settle_answer(ProviderDispatchOutcomePutResult answer) {
    // Stored and AlreadyPresent never reach here. A number outside the enum falls to default: 7
    // gives "7, which is no put result".
    switch (answer) {
        case ProviderDispatchOutcomePutResult::Conflict:
            return "Conflict";
        case ProviderDispatchOutcomePutResult::MissingDispatch:
            return "MissingDispatch";
        default:
            return std::to_string(static_cast<int>(answer)) + ", which is no put result";
    }
}

void record_outcome(ProviderDispatchReceiptStore& store, const ProviderDispatchReceipt& receipt,
                    ProviderDispatchState state, std::string digest, std::string error) {
    // The outcome carries both the dispatch id and the receipt's own id, linking it to the exact
    // receipt that was admitted.
    ProviderDispatchOutcomeReceiptData data;
    data.dispatch_id = receipt.dispatch_id();
    data.dispatch_receipt_id = receipt.id();
    data.state = state;
    data.response_digest = std::move(digest);
    data.error = std::move(error);
    const auto answer = settle(store, receipt.dispatch_id(), ProviderDispatchOutcomeReceipt::create(std::move(data)));
    // AlreadyPresent counts as settled, the same as Stored.
    if (answer != ProviderDispatchOutcomePutResult::Stored && answer != ProviderDispatchOutcomePutResult::AlreadyPresent) {
        throw std::runtime_error("dispatch " + core::quote(receipt.dispatch_id()) +
                                 " was sent, but its outcome could not be settled (the store answered " +
                                 settle_answer(answer) + ")");
    }
}

// Used only when persist answered something other than Stored.
std::string refusal(ProviderDispatchReceiptPutResult answer) {
    switch (answer) {
        case ProviderDispatchReceiptPutResult::AlreadyPresent:
            return "it was already admitted once";
        case ProviderDispatchReceiptPutResult::Conflict:
            return "another dispatch was admitted under that id";
        default:
            return "the store did not admit it";
    }
}

}  // namespace

ControlledProvider::ControlledProvider(std::shared_ptr<model::Provider> provider,
                                       std::shared_ptr<ProviderDispatchReceiptStore> receipts,
                                       std::string provider_binding_identity)
    : provider_(std::move(provider)),
      receipts_(std::move(receipts)),
      provider_binding_identity_(std::move(provider_binding_identity)) {
    // Checked at construction so that dispatch never meets a null provider or store, or an empty
    // binding identity.
    if (!provider_) throw std::invalid_argument("ControlledProvider: provider must not be None");
    if (!receipts_) throw std::invalid_argument("ControlledProvider: receipts must not be None");
    if (provider_binding_identity_.empty()) {
        throw std::invalid_argument("ControlledProvider: provider_binding_identity must not be empty");
    }
}

TOVALINE_ASIO_FRAME_FALSE_REPORT_BEGIN
asio::awaitable<model::ChatCompletion> ControlledProvider::dispatch_async(std::string dispatch_id,
                                                                         ContextAssemblyReceipt assembly,
                                                                         CompletionRequest request) const {
    // Refused before anything is stored, so an empty id never gets a receipt.
    if (dispatch_id.empty()) throw std::invalid_argument("ControlledProvider: dispatch_id must not be empty");
    const std::string request_digest = normalized_request_digest(request.params);
    // The request actually sent must be the one the assembly receipt recorded. Any change to its
    // params after assembly gives a different digest and throws.
    if (request_digest != assembly.normalized_request_digest()) {
        throw std::invalid_argument("ControlledProvider: the request of dispatch " + core::quote(dispatch_id) +
                                    " is not the one its assembly receipt names");
    }
    ProviderDispatchReceiptData data;
    data.dispatch_id = dispatch_id;
    data.provider_binding_identity = provider_binding_identity_;
    data.assembly_receipt_id = assembly.id();
    data.normalized_request_digest = request_digest;
    data.model = request.params.model;
    data.stream = request.stream;
    const ProviderDispatchReceipt receipt = ProviderDispatchReceipt::create(std::move(data));
    // The receipt is persisted before the provider is called, so every send has an admitted
    // receipt in the store first.
    const auto admitted = receipts_->persist(receipt);
    // Any answer but Stored, AlreadyPresent included, throws without calling the provider.
    if (admitted != ProviderDispatchReceiptPutResult::Stored) {
        throw std::runtime_error("dispatch " + core::quote(dispatch_id) + " was not sent: " + refusal(admitted) +
                                 ", and a dispatch is never sent twice");
    }
    model::ChatCompletion completion;
    std::exception_ptr failure;
    try {
        // on_chunk reaches the provider only for streaming requests; otherwise an empty callback
        // is passed.
        model::ChunkCallback sink = request.stream ? std::move(request.on_chunk) : model::ChunkCallback{};
        completion = co_await provider_->invoke(request.params, std::move(sink));
    } catch (...) {
        // The exception is held rather than handled in the catch, so the outcome can be recorded
        // first and the same exception rethrown unchanged.
        failure = std::current_exception();
    }
    if (failure) {
        try {
            // Settling the Failed outcome is best effort.
            record_outcome(*receipts_, receipt, ProviderDispatchState::Failed, {}, core::failure_summary(failure));
        } catch (...) {
            // The provider's failure is what the caller sees; the receipt stays AdmittedPending.
        }
        std::rethrow_exception(failure);
    }
    // Outside any try: if this settle fails, the caller gets the settle error instead of the
    // completion, even though the provider did answer.
    record_outcome(*receipts_, receipt, ProviderDispatchState::Succeeded, response_digest(completion), {});
    co_return completion;
}
TOVALINE_ASIO_FRAME_FALSE_REPORT_END

model::ChatCompletion ControlledProvider::dispatch(std::string dispatch_id, const ContextAssemblyReceipt& assembly,
                                                   CompletionRequest request) const {
    // Takes assembly by reference but passes a copy into the coroutine, which holds it by value.
    return core::run_here(dispatch_async(std::move(dispatch_id), assembly, std::move(request)));
}

}  // namespace tovaline::context
