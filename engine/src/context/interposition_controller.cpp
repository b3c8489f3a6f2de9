/*
 * Routes each provider call through a context assembler and a dispatching provider once an owner
 * and a context epoch have been activated. dispatch_turn copies the activation and hook runtime
 * under the mutex, assembles the turn from the context store, and derives a dispatch id. It then
 * sends the request either directly or wrapped by around_provider_call when hooks are set. invoke
 * blocks on that coroutine through core::run_here without a call site, while answer awaits it with
 * a site so the id stays stable. set_runtime_interposition installs a controller on a graph
 * engine.
 */
#include "tovaline/context/interposition_controller.hpp"

#include <stdexcept>
#include <utility>

#include "tovaline/core/run_here.hpp"
#include "tovaline/core/uuid.hpp"
#include "tovaline/hooks/provider_hooks.hpp"

namespace tovaline::context {

namespace {

std::shared_ptr<ContextStore> required_store(std::shared_ptr<ContextStore> store) {
    // assembler_ is built from *context_store_ in the constructor's initializer list, so the store
    // must be non-null and context_store_ must be declared before assembler_ in the class.
    if (!store) throw std::invalid_argument("RuntimeInterpositionController: context_store must not be None");
    return store;
}

// The same call of the same task in the same superstep of a thread gets the
// same id, in this process or another that resumes the thread. Tasks after a
// node's first in the step (Sends) add their ordinal, so the first keeps the
// id threads saved before ordinals existed.
std::string dispatch_id_at(const model::ProviderCallSite& site, const std::string& request_digest) {
    // For example, thread "t1", step 3, node "plan" and digest D give "run-call:t1:3:plan:D", and
    // task ordinal 2 appends ":task-2". The run id is used in place of the thread id when the
    // thread id is empty.
    std::string id = "run-call:" + (site.thread_id.empty() ? site.run_id : site.thread_id) + ":" +
                     std::to_string(site.step) + ":" + site.node + ":" + request_digest;
    if (site.task_ordinal > 0) id += ":task-" + std::to_string(site.task_ordinal);
    return id;
}

}  // namespace

RuntimeInterpositionController::RuntimeInterpositionController(
    std::shared_ptr<model::Provider> provider, std::shared_ptr<ContextStore> context_store,
    std::shared_ptr<ProviderDispatchReceiptStore> dispatch_store, std::string provider_binding_identity,
    std::uint64_t max_input_tokens, std::vector<std::string> static_required_skill_artifact_ids,
    std::vector<std::string> required_context_artifact_ids)
    : context_store_(required_store(std::move(context_store))),
      assembler_(*context_store_, max_input_tokens,
                 RuntimeContextRequirements{std::move(required_context_artifact_ids),
                                            std::move(static_required_skill_artifact_ids)}),
      provider_(std::move(provider), std::move(dispatch_store), std::move(provider_binding_identity)) {}

void RuntimeInterpositionController::activate(std::string owner_id, ContextEpoch epoch) {
    if (owner_id.empty()) throw std::invalid_argument("RuntimeInterpositionController.activate: owner_id must not be empty");
    // When strict_ is set, only an epoch with the Strict guarantee profile can be activated.
    if (strict_ && epoch.guarantee_profile() != RuntimeGuaranteeProfile::Strict) {
        throw std::invalid_argument("StrictRuntimeProfile.activate: epoch " + epoch.id() +
                                    " does not have the Strict guarantee profile");
    }
    std::lock_guard lock(mutex_);
    // emplace replaces any earlier activation, so activating again switches both the owner and the
    // epoch for every later call.
    activation_.emplace(Activation{std::move(owner_id), std::move(epoch)});
}

void RuntimeInterpositionController::clear() {
    std::lock_guard lock(mutex_);
    activation_.reset();
}

bool RuntimeInterpositionController::active() const {
    std::lock_guard lock(mutex_);
    return activation_.has_value();
}

void RuntimeInterpositionController::set_hook_runtime(std::shared_ptr<const hooks::HookRuntime> runtime) {
    if (strict_ && !runtime) throw std::invalid_argument("StrictRuntimeProfile: a strict profile needs a hook runtime");
    // `previous` is declared before the lock_guard, so it is destroyed after the guard and the old
    // runtime is released outside the lock.
    std::shared_ptr<const hooks::HookRuntime> previous;  // released outside the lock
    std::lock_guard lock(mutex_);
    previous = std::exchange(hooks_, std::move(runtime));
}

asio::awaitable<model::ChatCompletion> RuntimeInterpositionController::dispatch_turn(model::CompletionParams params,
                                                                                    model::ChunkCallback on_chunk,
                                                                                    const model::ProviderCallSite* site) const {
    std::optional<Activation> activation;
    std::shared_ptr<const hooks::HookRuntime> hooks;
    {
        std::lock_guard lock(mutex_);
        // These are copies, so an activate, clear or set_hook_runtime on another thread does not
        // change a call that is already running.
        activation = activation_;
        hooks = hooks_;
    }
    if (!activation) {
        throw std::runtime_error(
            "the runtime interposition controller is not active: activate it with an owner and a context epoch "
            "before a provider call");
    }
    const bool stream = static_cast<bool>(on_chunk);
    AssembledTurn turn = assembler_.assemble(activation->owner_id, activation->epoch,
                                             CompletionRequest{std::move(params), stream, std::move(on_chunk)});
    // Without a call site, every call gets a fresh UUID v7 id, so two invokes are always distinct
    // dispatches.
    std::string dispatch_id = site != nullptr ? dispatch_id_at(*site, turn.receipt.normalized_request_digest())
                                              : "invoke:" + core::new_uuid_v7();
    // The lambda captures the id and receipt by value because hooks may call it later, but it
    // captures `this`, so the controller must outlive the call. Whether to stream is decided again
    // from the sink that is actually passed in, because hooks may replace it.
    auto send = [this, dispatch_id = std::move(dispatch_id), receipt = turn.receipt](model::CompletionParams request,
                                                                                      model::ChunkCallback sink) {
        const bool streamed = static_cast<bool>(sink);
        return provider_.dispatch_async(dispatch_id, receipt, CompletionRequest{std::move(request), streamed, std::move(sink)});
    };
    // With no hook runtime set, the assembled request goes straight to the provider.
    if (!hooks) co_return co_await send(std::move(turn.request.params), std::move(turn.request.on_chunk));
    // invoke has no site, so the owner's run id is empty for those calls.
    hooks::ProviderCallOwner owner{activation->owner_id, site != nullptr ? site->run_id : std::string()};
    co_return co_await hooks::around_provider_call(std::move(hooks), std::move(turn.request.params),
                                                   std::move(turn.request.on_chunk), std::move(send), std::move(owner));
}

model::ChatCompletion RuntimeInterpositionController::invoke(model::CompletionParams params,
                                                             model::ChunkCallback on_chunk) const {
    return core::run_here(dispatch_turn(std::move(params), std::move(on_chunk), nullptr));
}

asio::awaitable<model::ChatCompletion> RuntimeInterpositionController::answer(model::CompletionParams params,
                                                                              model::ChunkCallback on_chunk,
                                                                              model::ProviderCallSite site) const {
    co_return co_await dispatch_turn(std::move(params), std::move(on_chunk), &site);
}

void set_runtime_interposition(graph::GraphEngine& engine, std::shared_ptr<const RuntimeInterpositionController> controller) {
    engine.set_provider_interposition(std::move(controller));
}

}  // namespace tovaline::context
