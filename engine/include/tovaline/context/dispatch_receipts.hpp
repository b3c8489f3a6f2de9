#pragma once
// The two receipts that journal one provider dispatch: the dispatch receipt
// (which dispatch was sent, through which provider binding, under which
// assembly receipt, for which normalised request and model) and the outcome
// receipt that settles it.

#include <string>
#include <string_view>

#include "tovaline/context/enumerations.hpp"
#include "tovaline/core/record_fields.hpp"
#include "tovaline/core/sealed_state.hpp"

namespace tovaline::context {

struct ProviderDispatchReceiptData {
    std::string dispatch_id;
    std::string provider_binding_identity;
    std::string assembly_receipt_id;
    std::string normalized_request_digest;
    std::string model;
    bool stream = false;  // whether the request was sent as a stream
};

struct ProviderDispatchOutcomeReceiptData {
    std::string dispatch_id;
    std::string dispatch_receipt_id;
    ProviderDispatchState state = ProviderDispatchState::ReconciliationRequired;
    std::string response_digest;
    std::string error;
};

// Sealed: immutable, identified by the digest of its canonical text, which
// carries every field of the input record.
class ProviderDispatchReceipt {
public:
    static ProviderDispatchReceipt create(ProviderDispatchReceiptData data);
    static ProviderDispatchReceipt parse(std::string_view text);

    const std::string& dispatch_id() const { return state_->data.dispatch_id; }
    const std::string& provider_binding_identity() const { return state_->data.provider_binding_identity; }
    const std::string& assembly_receipt_id() const { return state_->data.assembly_receipt_id; }
    const std::string& normalized_request_digest() const { return state_->data.normalized_request_digest; }
    const std::string& model() const { return state_->data.model; }
    bool stream() const { return state_->data.stream; }
    const ProviderDispatchReceiptData& data() const { return state_->data; }  // the sealed input record
    const std::string& id() const { return state_->id; }
    std::string serialize_canonical() const;

private:
    explicit ProviderDispatchReceipt(core::SealedHandle<ProviderDispatchReceiptData> state) : state_(std::move(state)) {}
    core::SealedHandle<ProviderDispatchReceiptData> state_;
};

class ProviderDispatchOutcomeReceipt {
public:
    // std::invalid_argument also for a state that names no ProviderDispatchState.
    static ProviderDispatchOutcomeReceipt create(ProviderDispatchOutcomeReceiptData data);
    static ProviderDispatchOutcomeReceipt parse(std::string_view text);

    const std::string& dispatch_id() const { return state_->data.dispatch_id; }
    const std::string& dispatch_receipt_id() const { return state_->data.dispatch_receipt_id; }
    ProviderDispatchState state() const { return state_->data.state; }
    const std::string& response_digest() const { return state_->data.response_digest; }
    const std::string& error() const { return state_->data.error; }
    const ProviderDispatchOutcomeReceiptData& data() const { return state_->data; }  // the sealed input record
    const std::string& id() const { return state_->id; }
    std::string serialize_canonical() const;

private:
    explicit ProviderDispatchOutcomeReceipt(core::SealedHandle<ProviderDispatchOutcomeReceiptData> state)
        : state_(std::move(state)) {}
    core::SealedHandle<ProviderDispatchOutcomeReceiptData> state_;
};

}  // namespace tovaline::context

namespace tovaline::core {

template <>
struct RecordFields<context::ProviderDispatchReceiptData> {
    using D = context::ProviderDispatchReceiptData;
    static constexpr auto kFields = std::tuple{
        field<&D::dispatch_id>("dispatch_id"),
        field<&D::provider_binding_identity>("provider_binding_identity"),
        field<&D::assembly_receipt_id>("assembly_receipt_id"),
        field<&D::normalized_request_digest>("normalized_request_digest"),
        field<&D::model>("model"),
        field<&D::stream>("stream"),
    };
};

template <>
struct RecordFields<context::ProviderDispatchOutcomeReceiptData> {
    using D = context::ProviderDispatchOutcomeReceiptData;
    static constexpr auto kFields = std::tuple{
        field<&D::dispatch_id>("dispatch_id"),
        field<&D::dispatch_receipt_id>("dispatch_receipt_id"),
        field<&D::state>("state"),
        field<&D::response_digest>("response_digest"),
        field<&D::error>("error"),
    };
};

}  // namespace tovaline::core
