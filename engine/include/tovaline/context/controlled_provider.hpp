#pragma once
// Sends one assembled provider request under a caller-chosen dispatch id and
// journals it: the dispatch receipt is persisted first, and only a Stored
// answer lets the request reach the provider, so a dispatch id is sent at most
// once whatever else the store answers. The outcome (Succeeded with the
// response's digest, or Failed with the error) settles the receipt afterwards;
// a crash between the two leaves the receipt AdmittedPending, which a resume
// reads as "sent, outcome unknown" and never re-sends.

#include <asio/awaitable.hpp>

#include <memory>
#include <string>

#include "tovaline/context/assembly_receipt.hpp"
#include "tovaline/context/completion_request.hpp"
#include "tovaline/context/dispatch_receipt_store.hpp"
#include "tovaline/model/provider.hpp"

namespace tovaline::context {

class ControlledProvider {
public:
    // std::invalid_argument for a null provider or store, or an empty binding identity.
    ControlledProvider(std::shared_ptr<model::Provider> provider, std::shared_ptr<ProviderDispatchReceiptStore> receipts,
                       std::string provider_binding_identity);

    // std::invalid_argument for an empty dispatch id or a request that is not
    // the one the assembly receipt names; std::runtime_error when the store
    // does not admit the dispatch. A provider failure is settled as Failed and
    // rethrown unchanged.
    asio::awaitable<model::ChatCompletion> dispatch_async(std::string dispatch_id, ContextAssemblyReceipt assembly,
                                                          CompletionRequest request) const;
    // The same, completed on the calling thread.
    model::ChatCompletion dispatch(std::string dispatch_id, const ContextAssemblyReceipt& assembly,
                                   CompletionRequest request) const;

private:
    std::shared_ptr<model::Provider> provider_;
    std::shared_ptr<ProviderDispatchReceiptStore> receipts_;
    std::string provider_binding_identity_;
};

}  // namespace tovaline::context
