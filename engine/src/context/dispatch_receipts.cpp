#include "tovaline/context/dispatch_receipts.hpp"

#include "tovaline/core/enum_names.hpp"
#include "tovaline/core/sealing.hpp"

namespace tovaline::context {
namespace {

using ReceiptState = core::SealedState<ProviderDispatchReceiptData>;
using OutcomeState = core::SealedState<ProviderDispatchOutcomeReceiptData>;

struct ReceiptCodec {
    static constexpr std::string_view kType = "provider_dispatch_receipt";

    static void prepare(ReceiptState&) {}

    static json body(const ReceiptState& state) {
        const ProviderDispatchReceiptData& data = state.data;
        return {
            {"dispatch_id", data.dispatch_id},
            {"provider_binding_identity", data.provider_binding_identity},
            {"assembly_receipt_id", data.assembly_receipt_id},
            {"normalized_request_digest", data.normalized_request_digest},
            {"model", data.model},
            {"stream", data.stream},
        };
    }

    static ProviderDispatchReceiptData read(const json& body) {
        core::RecordReader reader(body, std::string(kType));
        ProviderDispatchReceiptData data;
        data.dispatch_id = reader.string("dispatch_id");
        data.provider_binding_identity = reader.string("provider_binding_identity");
        data.assembly_receipt_id = reader.string("assembly_receipt_id");
        data.normalized_request_digest = reader.string("normalized_request_digest");
        data.model = reader.string("model");
        data.stream = reader.boolean("stream");
        reader.finish();
        return data;
    }
};

struct OutcomeCodec {
    static constexpr std::string_view kType = "provider_dispatch_outcome_receipt";

    static void prepare(OutcomeState& state) { core::name_of(state.data.state, "provider_dispatch_outcome_receipt: state"); }

    static json body(const OutcomeState& state) {
        const ProviderDispatchOutcomeReceiptData& data = state.data;
        return {
            {"dispatch_id", data.dispatch_id},
            {"dispatch_receipt_id", data.dispatch_receipt_id},
            {"state", core::name_of(data.state, kType)},
            {"response_digest", data.response_digest},
            {"error", data.error},
        };
    }

    static ProviderDispatchOutcomeReceiptData read(const json& body) {
        core::RecordReader reader(body, std::string(kType));
        ProviderDispatchOutcomeReceiptData data;
        data.dispatch_id = reader.string("dispatch_id");
        data.dispatch_receipt_id = reader.string("dispatch_receipt_id");
        data.state = core::read_member<ProviderDispatchState>(reader, "state");
        data.response_digest = reader.string("response_digest");
        data.error = reader.string("error");
        reader.finish();
        return data;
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
