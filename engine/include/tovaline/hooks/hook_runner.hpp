#pragma once
// Runs the hooks of one event: the definitions of the event's phase whose
// predicate holds, in priority order, each with the input its mapper builds,
// one attempt each, journaled. A blocking hook whose failure mode is
// FailClosed stops the run at the boundary (HookBoundaryBlocked); every other
// failure is recorded and the run goes on. See docs/hooks.md.

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tovaline/hooks/hook_journal.hpp"
#include "tovaline/hooks/hook_receipt.hpp"
#include "tovaline/hooks/hook_registry.hpp"
#include "tovaline/hooks/runtime_event.hpp"
#include "tovaline/model/tool.hpp"

namespace tovaline::hooks {

// Calls a target once. The runner awaits it on the thread that fired the
// event; it keeps `invocation` and `event` alive until the attempt completes.
using HookExecute = std::function<asio::awaitable<HookExecutionAttempt>(
    const HookInvocation& invocation, const RuntimeEvent& event, std::uint32_t attempt,
    model::ToolExecutionContext context)>;

class MandatoryHookRunner {
public:
    MandatoryHookRunner(std::shared_ptr<HookJournal> journal, std::shared_ptr<const HookRegistry> registry,
                        HookExecute execute, std::string name);

    // Whether any definition fires at `phase` (a hook point skips building its
    // event when none does).
    bool has_hooks(HookPhase phase) const noexcept { return !registry_->at(phase).empty(); }

    // The definitions of `phase` whose predicate holds for `event`, in the order they run.
    std::vector<const HookRegistry::Admitted*> select(HookPhase phase, const RuntimeEvent& event) const;

    // Runs the selected hooks of `event`. An attempt that outlasts `timeout` is
    // not interrupted: it is recorded late when it returns and counts as failed.
    asio::awaitable<void> run(std::vector<const HookRegistry::Admitted*> selected, const RuntimeEvent& event,
                              model::ToolExecutionContext context, std::chrono::milliseconds timeout) const;

    const std::string& name() const noexcept { return name_; }
    const std::shared_ptr<HookJournal>& journal() const noexcept { return journal_; }

private:
    asio::awaitable<HookExecutionAttempt> attempt(const HookInvocation& invocation, const RuntimeEvent& event,
                                                  model::ToolExecutionContext context) const;

    std::shared_ptr<HookJournal> journal_;
    std::shared_ptr<const HookRegistry> registry_;
    HookExecute execute_;
    std::string name_;
    mutable std::atomic<std::uint64_t> sequence_{0};
};

}  // namespace tovaline::hooks
