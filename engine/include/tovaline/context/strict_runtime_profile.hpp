#pragma once
// Everything a strict run needs, in one object: an interposition controller
// over durable context and dispatch stores, with a hook runtime and an input
// budget. It refuses to exist without them, and activates only with an epoch
// whose guarantee profile is Strict. attach() makes a graph engine send its
// model calls through the profile's controller and fire the profile's hooks
// at every other point of its runs, as entries of the profile's own beside the
// engine's hook runtime and other layers' entries.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tovaline/context/interposition_controller.hpp"
#include "tovaline/context/sqlite_context_store.hpp"

namespace tovaline::context {

struct StrictRuntimeProfileConfig {
    std::shared_ptr<model::Provider> provider;
    std::shared_ptr<DurableContextStore> context_store;
    std::shared_ptr<DurableProviderDispatchReceiptStore> dispatch_store;
    std::shared_ptr<hooks::HookRuntime> hook_runtime;
    std::string provider_binding_identity;
    std::uint64_t max_input_tokens = 0;
    std::vector<std::string> required_context_artifact_ids;
    std::vector<std::string> required_skill_artifact_ids;
};

class StrictRuntimeProfile {
public:
    // std::invalid_argument for a missing provider, store or hook runtime, an
    // empty binding identity, or no input budget (0).
    explicit StrictRuntimeProfile(StrictRuntimeProfileConfig config);

    // std::invalid_argument for an epoch whose guarantee profile is not Strict.
    void activate(std::string owner_id, ContextEpoch epoch);
    void clear();
    bool active() const;
    void attach(graph::GraphEngine& engine) const;

    const std::shared_ptr<RuntimeInterpositionController>& interposition() const noexcept { return interposition_; }
    const std::shared_ptr<hooks::HookRuntime>& hooks() const noexcept { return hooks_; }
    const std::shared_ptr<DurableContextStore>& context_store() const noexcept { return context_store_; }
    const std::shared_ptr<DurableProviderDispatchReceiptStore>& dispatch_store() const noexcept { return dispatch_store_; }

private:
    std::shared_ptr<RuntimeInterpositionController> interposition_;
    std::shared_ptr<hooks::HookRuntime> hooks_;
    std::shared_ptr<DurableContextStore> context_store_;
    std::shared_ptr<DurableProviderDispatchReceiptStore> dispatch_store_;
};

}  // namespace tovaline::context
