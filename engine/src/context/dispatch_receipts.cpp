/*
 * Seals and reads the two dispatch records: the receipt admitted before a provider call and the
 * outcome receipt settled after it. Each has a codec that hands the core sealing helpers its type
 * tag, its checks, its body and a reader for that body. Both bodies are just the data's fields
 * under the type tag. The receipt codec checks nothing itself, and the outcome codec checks only
 * that its state has a name.
 */
#include "tovaline/context/dispatch_receipts.hpp"

#include "tovaline/core/enum_names.hpp"
#include "tovaline/core/sealing.hpp"

namespace tovaline::context {
namespace {

using ReceiptState = core::SealedState<ProviderDispatchReceiptData>;
using OutcomeState = core::SealedState<ProviderDispatchOutcomeReceiptData>;

struct ReceiptCodec {
    static constexpr std::string_view kType = "provider_dispatch_receipt";

    // No checks of its own. The request digest is matched to the assembly receipt in
    // ControlledProvider before create is called.
    static void prepare(ReceiptState&) {}

    static json body(const ReceiptState& state) { return core::fields_body(state.data, kType); }

    static ProviderDispatchReceiptData read(const json& body) {
        return core::read_fields<ProviderDispatchReceiptData>(body, kType);
    }
};

struct OutcomeCodec {
    static constexpr std::string_view kType = "provider_dispatch_outcome_receipt";

    // Called only for its check; the returned name is discarded.
    static void prepare(OutcomeState& state) { core::name_of(state.data.state, "provider_dispatch_outcome_receipt: state"); }

    static json body(const OutcomeState& state) { return core::fields_body(state.data, kType); }

    static ProviderDispatchOutcomeReceiptData read(const json& body) {
        return core::read_fields<ProviderDispatchOutcomeReceiptData>(body, kType);
    }
};

}  // namespace

ProviderDispatchReceipt ProviderDispatchReceipt::create(ProviderDispatchReceiptData data) {
    return ProviderDispatchReceipt(core::sealing::seal<ReceiptCodec>(ReceiptState{std::move(data), {}}));
}

ProviderDispatchReceipt ProviderDispatchReceipt::parse(std::string_view text) {
    return ProviderDispatchReceipt(core::sealing::open<ReceiptCodec, ReceiptState>(text));
}

std::string ProviderDispatchReceipt::serialize_canonical() const { return core::sealing::canonical_text<ReceiptCodec>(*state_); }

// The state is Succeeded or Failed, as set by record_outcome.
ProviderDispatchOutcomeReceipt ProviderDispatchOutcomeReceipt::create(ProviderDispatchOutcomeReceiptData data) {
    return ProviderDispatchOutcomeReceipt(core::sealing::seal<OutcomeCodec>(OutcomeState{std::move(data), {}}));
}

ProviderDispatchOutcomeReceipt ProviderDispatchOutcomeReceipt::parse(std::string_view text) {
    return ProviderDispatchOutcomeReceipt(core::sealing::open<OutcomeCodec, OutcomeState>(text));
}

std::string ProviderDispatchOutcomeReceipt::serialize_canonical() const {
    return core::sealing::canonical_text<OutcomeCodec>(*state_);
}

}  // namespace tovaline::context
