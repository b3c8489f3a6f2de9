/*
 * Runs the admitted hooks selected for an event one after another and journals each attempt. It
 * throws HookBoundaryBlocked when a blocking, fail-closed hook fails or runs late. select filters
 * a phase's definitions by their predicates. run builds an invocation for each, calls the execute
 * backend through attempt, and turns late successes into timeouts. It stops at the first blocking
 * failure, so the hooks after it do not run.
 */
#include "tovaline/hooks/hook_runner.hpp"

#include <exception>
#include <stdexcept>

#include "tovaline/core/compiler_false_reports.hpp"
#include "tovaline/core/message_text.hpp"
#include "tovaline/hooks/errors.hpp"

namespace tovaline::hooks {

namespace {

// Builds the receipt for a failure the runner observed itself. It is always attempt 1, keyed by
// the invocation id, and carries the error text as both message and error. target_reached is true
// only for a timeout, where the attempt did reach its target.
HookExecutionReceipt failed_receipt(const HookInvocation& invocation, HookAttemptStatus status, std::string error) {
    HookExecutionReceiptData data;
    data.invocation_id = invocation.invocation_id;
    data.attempt = 1;
    data.status = status;
    data.idempotency_key = invocation.invocation_id;
    data.target_reached = status == HookAttemptStatus::TimedOut;
    data.message = error;
    data.error = std::move(error);
    return HookExecutionReceipt::create(std::move(data));
}

}  // namespace

MandatoryHookRunner::MandatoryHookRunner(std::shared_ptr<HookJournal> journal, std::shared_ptr<const HookRegistry> registry,
                                         HookExecute execute, std::string name)
    : journal_(std::move(journal)), registry_(std::move(registry)), execute_(std::move(execute)), name_(std::move(name)) {
    if (!journal_ || !registry_ || !execute_) throw std::invalid_argument("hook runner " + core::quote(name_) + ": a part is missing");
}

// An exception from execute_ becomes a Failed receipt, and the attempt's failure pointer is left
// unset. A blocked boundary caused by it therefore gets no nested cause.
asio::awaitable<HookExecutionAttempt> MandatoryHookRunner::attempt(const HookInvocation& invocation, const RuntimeEvent& event,
                                                                   model::ToolExecutionContext context) const {
    // A failure that is no receipt (the backend could not even try) fails the
    // attempt like any other: a mandatory hook fails closed on it.
    std::string failure;
    try {
        // The backend is always told this is attempt 1.
        co_return co_await execute_(invocation, event, 1, std::move(context));
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown failure";
    }
    co_return HookExecutionAttempt{failed_receipt(invocation, HookAttemptStatus::Failed,
                                                  "hook target " + core::quote(invocation.target_id) + " could not run: " + failure)};
}

namespace {

// The target's own failure, when its backend handed it over, is quoted (its
// first line) and nested as the cause of the blocked boundary.
[[noreturn]] void throw_blocked(std::string message, const std::exception_ptr& failure) {
    // Without a failure the message is thrown as it is. Otherwise the message gains an excerpt of
    // the failure's summary, and the failure becomes the nested exception, so rethrow_if_nested on
    // the caught error yields the target's own exception.
    if (!failure) throw HookBoundaryBlocked(message);
    message += ": " + core::excerpt(core::failure_summary(failure));
    try {
        std::rethrow_exception(failure);
    } catch (...) {
        std::throw_with_nested(HookBoundaryBlocked(message));
    }
}

}  // namespace

// Keeps the registry's priority order. The pointers refer into the registry, which the runner
// holds shared.
std::vector<const HookRegistry::Admitted*> MandatoryHookRunner::select(HookPhase phase, const RuntimeEvent& event) const {
    std::vector<const HookRegistry::Admitted*> selected;
    for (const auto& admitted : registry_->at(phase)) {
        if (matches(admitted.definition.data().predicate, event)) selected.push_back(&admitted);
    }
    return selected;
}

TOVALINE_ASIO_FRAME_FALSE_REPORT_BEGIN
asio::awaitable<void> MandatoryHookRunner::run(std::vector<const HookRegistry::Admitted*> selected, const RuntimeEvent& event,
                                               model::ToolExecutionContext context, std::chrono::milliseconds timeout) const {
    for (const HookRegistry::Admitted* admitted : selected) {
        const HookDefinitionData& data = admitted->definition.data();
        const HookPhase phase = data.phase;
        // The counter makes each invocation id distinct for this runner. For example, runner
        // "main", definition "audit" and a third invocation give "main:audit:3".
        HookInvocation invocation{name_ + ":" + data.definition_id + ":" + std::to_string(++sequence_), data.definition_id,
                                  data.target_id, map_input(data.input_mapper, event)};
        // The clock also covers attempts that end in a backend exception.
        const auto started = std::chrono::steady_clock::now();
        HookExecutionAttempt done = co_await attempt(invocation, event, context);
        HookExecutionReceipt receipt = std::move(done.receipt);
        // Late by the clock's own precision: an attempt 0.9 ms over its timeout is late too.
        const auto took = std::chrono::steady_clock::now() - started;
        // elapsed is rounded up for the journal, while late compares the raw duration. Against a
        // 10 ms timeout, 10.2 ms is late and is reported as 11 ms.
        const auto elapsed = std::chrono::ceil<std::chrono::milliseconds>(took);
        const bool late = took > timeout;
        // Only a late success becomes a timeout. A late failure keeps its own receipt, but it is
        // still journaled as late.
        if (late && receipt.data().succeeded) {
            receipt = failed_receipt(invocation, HookAttemptStatus::TimedOut,
                                     "hook attempt took " + std::to_string(elapsed.count()) + " ms, longer than its timeout of " +
                                         std::to_string(timeout.count()) + " ms");
        }
        const bool failed = !receipt.data().succeeded;
        // A failure of a non-blocking or fail-open hook is only journaled, and the loop goes on to
        // the next hook.
        const bool blocks = failed && data.delivery == HookDelivery::BlockingMandatory &&
                            data.failure_mode == HookFailureMode::FailClosed;
        // The entry is written before any throw, so blocking failures are journaled too.
        journal_->record(HookJournalEntry{data.definition_id, phase, event.type, event.run_id, std::move(receipt), elapsed, late,
                                          blocks});
        // A late attempt gets no nested cause, since the timeout is not the target's own error.
        if (blocks) {
            // The target's failure text stays in the journal; the message quotes it
            // only when the backend handed the failure over (see HookExecutionAttempt).
            throw_blocked("lifecycle hook " + core::quote(data.definition_id) + " blocked " + std::string(phase_name(phase)) +
                              ": its target " + core::quote(data.target_id) + (late ? " did not finish in time" : " failed"),
                          late ? nullptr : done.failure);
        }
    }
}
TOVALINE_ASIO_FRAME_FALSE_REPORT_END

}  // namespace tovaline::hooks
