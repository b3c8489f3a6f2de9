#include "tovaline/core/wait_probe.hpp"

namespace tovaline::core {

namespace {

// Plain threads only: a run on a fiber never installs one, so no fiber moves a
// probe between threads.
thread_local const WaitProbe* current_probe = nullptr;

}  // namespace

WaitProbe::WaitProbe(Check check, void* context, const std::atomic<bool>* given_up) noexcept
    : check_(check), context_(context), given_up_(given_up), previous_(current_probe) {
    current_probe = this;
}

WaitProbe::~WaitProbe() { current_probe = previous_; }

const WaitProbe* WaitProbe::current() noexcept { return current_probe; }

}  // namespace tovaline::core
