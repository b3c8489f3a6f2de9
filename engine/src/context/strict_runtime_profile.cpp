#include "tovaline/context/strict_runtime_profile.hpp"

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "tovaline/hooks/hook_points.hpp"

namespace tovaline::context {

namespace {

StrictRuntimeProfileConfig checked(StrictRuntimeProfileConfig config) {
    const auto refuse = [](const char* what) {
        throw std::invalid_argument(std::string("StrictRuntimeProfile: ") + what);
    };
    if (!config.provider) refuse("provider must not be None");
    if (!config.context_store) refuse("context_store must be a durable context store, not None");
    if (!config.dispatch_store) refuse("dispatch_store must be a durable dispatch receipt store, not None");
    // Durability is the profile's point: a journal on no file forgets every
    // dispatch with its process, and a restart would send them again.
    if (!config.context_store->survives_process()) {
        refuse("context_store keeps its database in memory: a strict profile needs a store on a file");
    }
    if (!config.dispatch_store->survives_process()) {
        refuse("dispatch_store keeps its database in memory: a strict profile needs a store on a file");
    }
    if (!config.hook_runtime) refuse("a strict profile needs a hook runtime");
    if (config.max_input_tokens == 0) refuse("a strict profile needs an input budget (max_input_tokens above 0)");
    return config;
}

// Each profile's hooks have a name of their own on an engine: attaching a
// profile again replaces its entries, and two profiles never replace each other's.
std::string hooks_entry_name() {
    static std::atomic<std::uint64_t> profiles{0};
    return "strict profile " + std::to_string(++profiles);
}

}  // namespace

StrictRuntimeProfile::StrictRuntimeProfile(StrictRuntimeProfileConfig config) {
    config = checked(std::move(config));
    interposition_ = std::make_shared<RuntimeInterpositionController>(
        config.provider, config.context_store, config.dispatch_store, std::move(config.provider_binding_identity),
        config.max_input_tokens, std::move(config.required_skill_artifact_ids),
        std::move(config.required_context_artifact_ids));
    interposition_->strict_ = true;
    interposition_->stands_in_for_ = hooks_entry_name();
    interposition_->set_hook_runtime(config.hook_runtime);
    hooks_ = std::move(config.hook_runtime);
    context_store_ = std::move(config.context_store);
    dispatch_store_ = std::move(config.dispatch_store);
}

// The controller refuses an epoch that is not Strict: it is handed out, and
// an activation through it must not slip past the profile.
void StrictRuntimeProfile::activate(std::string owner_id, ContextEpoch epoch) {
    interposition_->activate(std::move(owner_id), std::move(epoch));
}

void StrictRuntimeProfile::clear() { interposition_->clear(); }

bool StrictRuntimeProfile::active() const { return interposition_->active(); }

void StrictRuntimeProfile::attach(graph::GraphEngine& engine) const {
    // The controller fires the hooks around each model call itself, on the
    // assembled request, and stands in for the profile's provider-call entry;
    // the engine fires them everywhere else, model calls included once the
    // controller no longer answers them.
    hooks::install_hooks(engine, interposition_->stands_in_for_, hooks_);
    set_runtime_interposition(engine, interposition_);
}

}  // namespace tovaline::context
