#pragma once
// Stands between the callers of a model provider and the provider: once
// activated with an owner and a context epoch, each call is assembled from the
// epoch (RuntimeTurnAssembler), run through the lifecycle hooks around a
// provider request (when a hook runtime is set) and dispatched with receipts
// (ControlledProvider). A graph engine on which it is installed sends the
// model calls of its llm_call and intent_classifier nodes through it.
//
// Fails closed: a call on an inactive controller is refused; nothing reaches
// the provider unassembled or unjournaled.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovaline/context/context_epoch.hpp"
#include "tovaline/context/context_store.hpp"
#include "tovaline/context/controlled_provider.hpp"
#include "tovaline/context/turn_assembler.hpp"
#include "tovaline/graph/engine.hpp"
#include "tovaline/hooks/hook_runtime.hpp"
#include "tovaline/model/provider_interposition.hpp"
#include "tovaline/core/fork_safe_mutex.hpp"

namespace tovaline::context {

class RuntimeInterpositionController : public model::ProviderInterposition {
public:
    // std::invalid_argument for a null provider or store, or an empty binding identity.
    RuntimeInterpositionController(std::shared_ptr<model::Provider> provider, std::shared_ptr<ContextStore> context_store,
                                   std::shared_ptr<ProviderDispatchReceiptStore> dispatch_store,
                                   std::string provider_binding_identity, std::uint64_t max_input_tokens = 0,
                                   std::vector<std::string> static_required_skill_artifact_ids = {},
                                   std::vector<std::string> required_context_artifact_ids = {});

    // Later calls assemble from `epoch` for `owner_id`. std::invalid_argument
    // for an empty owner id, and on a strict profile's controller for an epoch
    // whose guarantee profile is not Strict.
    void activate(std::string owner_id, ContextEpoch epoch);
    void clear();
    bool active() const;
    // Null: no hooks around the provider requests (std::invalid_argument on a
    // strict profile's controller, which never runs without them).
    void set_hook_runtime(std::shared_ptr<const hooks::HookRuntime> runtime);

    // Hook events of the controller's calls carry the activation's owner id as
    // their owner scope, and the run's id for a run's call.
    //
    // One provider turn under a fresh dispatch id. std::runtime_error on an
    // inactive controller; ContextBudgetBlocked, HookBoundaryBlocked and the
    // dispatch's own errors as they come.
    model::ChatCompletion invoke(model::CompletionParams params, model::ChunkCallback on_chunk) const;

    // A run's model call. Its dispatch id is made of the thread, the superstep,
    // the node and the request's digest, so a node run again for the same
    // request after a crash or resume is refused instead of sent twice.
    asio::awaitable<model::ChatCompletion> answer(model::CompletionParams params, model::ChunkCallback on_chunk,
                                                  model::ProviderCallSite site) const override;
    std::string_view stands_in_for() const noexcept override { return stands_in_for_; }

private:
    // A strict profile hands its controller out; these rules hold whoever calls it.
    friend class StrictRuntimeProfile;
    bool strict_ = false;  // set once, before the controller is shared
    // A strict profile's: the name of the profile's hooks on an engine, whose
    // model-call hooks this controller fires itself. Set with strict_.
    std::string stands_in_for_;

    struct Activation {
        std::string owner_id;
        ContextEpoch epoch;
    };
    asio::awaitable<model::ChatCompletion> dispatch_turn(model::CompletionParams params, model::ChunkCallback on_chunk,
                                                         const model::ProviderCallSite* site) const;

    std::shared_ptr<ContextStore> context_store_;
    RuntimeTurnAssembler assembler_;  // uses *context_store_
    ControlledProvider provider_;
    mutable core::ForkSafeMutex<std::mutex> mutex_{"RuntimeInterpositionController"};
    std::optional<Activation> activation_;
    std::shared_ptr<const hooks::HookRuntime> hooks_;
};

// Sends the model calls of every later run of `engine` through `controller`
// (null: straight to the nodes' providers): the terminal call of the engine's
// provider-call chain, which the engine's hooks still wrap.
void set_runtime_interposition(graph::GraphEngine& engine, std::shared_ptr<const RuntimeInterpositionController> controller);

}  // namespace tovaline::context
