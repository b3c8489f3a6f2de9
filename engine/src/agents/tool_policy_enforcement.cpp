// How a controller admits tool calls (see docs/agents.md).
//
// Calls that must wait are suspended coroutines, never blocked threads: a
// waiter sleeps on a timer of its own executor until its deadline and is woken
// early by whoever hands it a slot, or by its cancel token, through a handler
// posted to that executor. A waiter never leaves while such a
// wake-up is still in flight, so nothing is ever posted to an executor whose
// run may have ended.
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <stop_token>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tovaline/agents/tool_execution.hpp"
#include "tovaline/core/cancel_token.hpp"
#include "tovaline/core/cancellable_wait.hpp"
#include "tovaline/core/cancelled_exception.hpp"
#include "tovaline/core/compiler_false_reports.hpp"
#include "tovaline/core/deadline.hpp"
#include "tovaline/core/enum_names.hpp"
#include "tovaline/core/fork_safe_mutex.hpp"
#include "tovaline/core/message_text.hpp"

namespace tovaline::agents {

namespace {

using Clock = std::chrono::steady_clock;

// One suspended call. `ready` and `wake_pending` are guarded by the table's mutex.
struct Waiter {
    explicit Waiter(asio::any_io_executor executor) : timer(std::move(executor)) {}
    asio::steady_timer timer;   // touched only on the waiter's executor
    bool ready = false;         // it was given a slot, or its shared execution finished
    bool wake_pending = false;  // a wake-up was posted and has not run yet
    bool done = false;          // its wait has ended: nothing may post to it any more
    std::uint32_t limit = 1;    // concurrent calls of its resource it accepts
};
using WaiterPtr = std::shared_ptr<Waiter>;

}  // namespace

class ToolLeaseTable : public std::enable_shared_from_this<ToolLeaseTable> {
public:
    struct Resource {
        std::uint32_t running = 0;
        std::deque<WaiterPtr> waiting;
        std::deque<Clock::time_point> starts;  // recent starts, for windowed quotas
        std::optional<Clock::duration> window;  // of the quota that recorded them
    };
    struct Flight {
        std::vector<WaiterPtr> joiners;
        std::string result;
        std::exception_ptr error;
    };

    using Lock = std::unique_lock<core::ForkSafeMutex<std::mutex>>;

    // Takes the table's lock. The calls it counts are those of the process
    // that made them: in a forked child the parent's stayed in the parent (the
    // slots they hold would be waited for in vain), so the child's first lock
    // starts the table afresh, leaving what they left alone (their waiters'
    // timers belong to the parent's executors).
    Lock lock() {
        Lock held(mutex);
        start_afresh_in_a_forked_child();
        return held;
    }
    // For a cleanup, which never throws: no lock where the table refuses in a forked child.
    Lock lock_for_cleanup() noexcept {
        Lock held = mutex.lock_unless_refused();
        if (held) start_afresh_in_a_forked_child();
        return held;
    }

    core::ForkSafeMutex<std::mutex> mutex{"the tool execution limits"};
    std::unordered_map<std::string, Resource> resources;
    std::unordered_map<std::string, std::shared_ptr<Flight>> flights;

    // Marks `w` ready; the caller wakes it once the mutex is released.
    static void mark_ready(const WaiterPtr& w, std::vector<WaiterPtr>& woken) {
        w->ready = true;
        w->wake_pending = true;
        woken.push_back(w);
    }

    // Hands free slots of `r` to its waiters, first come first served. Call with the mutex held.
    static void grant(Resource& r, std::vector<WaiterPtr>& woken) {
        while (!r.waiting.empty() && r.running < r.waiting.front()->limit) {
            ++r.running;
            mark_ready(r.waiting.front(), woken);
            r.waiting.pop_front();
        }
    }

    // Drops starts that left the quota's window.
    static void prune(Resource& r) {
        if (!r.window) return;
        const auto horizon = Clock::now() - *r.window;
        while (!r.starts.empty() && r.starts.front() <= horizon) r.starts.pop_front();
    }

    // Forgets a resource nobody uses (and whose quota window has emptied). Call with the mutex held.
    void forget_if_idle(const std::string& key) {
        auto it = resources.find(key);
        if (it == resources.end()) return;
        prune(it->second);
        if (it->second.running == 0 && it->second.waiting.empty() && it->second.starts.empty()) resources.erase(it);
    }

    // Posts the wake-up of each waiter to its own executor; call without the mutex.
    void wake(std::vector<WaiterPtr>& woken) {
        for (auto& w : woken) {
            auto executor = w->timer.get_executor();
            asio::post(executor, [self = shared_from_this(), w = std::move(w)] {
                if (const Lock held = self->lock_for_cleanup()) w->wake_pending = false;
                w->timer.cancel();
            });
        }
        woken.clear();
    }

    void release(const std::string& key) noexcept {
        std::vector<WaiterPtr> woken;
        {
            const Lock held = lock_for_cleanup();
            if (!held) return;
            auto it = resources.find(key);
            if (it != resources.end()) {
                --it->second.running;
                grant(it->second, woken);
                forget_if_idle(key);
            }
        }
        wake(woken);
    }

private:
    void start_afresh_in_a_forked_child() noexcept {
        const pid_t self = ::getpid();
        if (counted_in_ == self) return;
        counted_in_ = self;
        new (&resources) std::unordered_map<std::string, Resource>;
        new (&flights) std::unordered_map<std::string, std::shared_ptr<Flight>>;
    }

    pid_t counted_in_ = ::getpid();  // under the lock
};

std::shared_ptr<ToolLeaseTable> lease_table_for(const std::shared_ptr<ToolExecutionPolicyRegistry>& policies) {
    if (!policies) return std::make_shared<ToolLeaseTable>();
    // Controllers made from one registry share one table: its limits hold across them.
    struct Shared {
        std::weak_ptr<ToolExecutionPolicyRegistry> registry;
        std::weak_ptr<ToolLeaseTable> table;
    };
    static core::ForkSafeMutex<std::mutex> mutex{"the tool execution limits"};
    static std::vector<Shared> tables;
    std::lock_guard lock(mutex);
    std::erase_if(tables, [](const Shared& entry) { return entry.registry.expired() || entry.table.expired(); });
    for (const auto& entry : tables) {
        if (entry.registry.lock() == policies) return entry.table.lock();
    }
    auto table = std::make_shared<ToolLeaseTable>();
    tables.push_back(Shared{policies, table});
    return table;
}

namespace {

bool cancelled(const std::shared_ptr<core::CancelToken>& token) { return token && token->is_cancelled(); }

enum class WaitEnd { Ready, Cancelled, TimedOut };

// Suspends until `w` is ready (with no wake-up in flight), its deadline passes or
// `cancel` is cancelled. `give_up` runs under the table's mutex when the wait ends
// without the waiter being ready, so that no one can make it ready afterwards.
template <class GiveUp>
asio::awaitable<WaitEnd> wait_until_ready(ToolLeaseTable& table, const WaiterPtr& w,
                                          std::optional<Clock::time_point> deadline,
                                          const std::shared_ptr<core::CancelToken>& cancel, GiveUp give_up) {
    // Cancelling posts a wake-up like a granted slot does, unless one is in flight or the wait is over.
    struct WakeOnCancel {
        ToolLeaseTable* table;
        WaiterPtr waiter;
        void operator()() const noexcept {
            std::vector<WaiterPtr> woken;
            {
                const ToolLeaseTable::Lock held = table->lock_for_cleanup();
                if (!held || waiter->done || waiter->wake_pending) return;
                waiter->wake_pending = true;
                woken.push_back(waiter);
            }
            table->wake(woken);
        }
    };
    std::optional<std::stop_callback<WakeOnCancel>> wake_on_cancel;
    if (cancel) wake_on_cancel.emplace(cancel->stop_token(), WakeOnCancel{&table, w});
    for (;;) {
        std::vector<WaiterPtr> woken;
        std::optional<WaitEnd> end;
        bool wake_pending = false;
        {
            const auto held = table.lock();
            wake_pending = w->wake_pending;
            if (!wake_pending) {
                if (w->ready) {
                    end = WaitEnd::Ready;
                } else if (cancelled(cancel) || (deadline && Clock::now() >= *deadline)) {
                    end = cancelled(cancel) ? WaitEnd::Cancelled : WaitEnd::TimedOut;
                    give_up(woken);
                }
            }
            if (end) w->done = true;
        }
        if (end) {
            table.wake(woken);
            co_return *end;
        }
        auto until = Clock::time_point::max();
        if (deadline && !wake_pending) until = *deadline;
        w->timer.expires_at(until);
        asio::error_code ignored;
        co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

// Frees the slot of a resource when the call that held it ends, however it ends.
class Lease {
public:
    Lease() = default;
    Lease(std::shared_ptr<ToolLeaseTable> table, std::string key) : table_(std::move(table)), key_(std::move(key)) {}
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease() {
        if (table_) table_->release(key_);
    }

private:
    std::shared_ptr<ToolLeaseTable> table_;
    std::string key_;
};

// Where the policy a call runs under came from: a refusal says so, since the
// engine's default (one call of a tool at a time across the process) is what
// a host most often has not chosen.
enum class PolicyOrigin { EngineDefault, RegistryDefault, Registered };

struct Admission {
    const std::string& tool_name;
    const ToolExecutionPolicy& policy;
    PolicyOrigin origin;
    std::optional<Clock::time_point> deadline;
    const std::shared_ptr<core::CancelToken>& cancel;
};

// What a refusal adds after its own text: the policy that applied, whether the
// host chose it, and what to set to let more calls run.
std::string policy_explained(const Admission& a) {
    const ToolExecutionPolicy& p = a.policy;
    std::string text = "; policy: " + std::string(core::name_of(p.concurrency, "ToolExecutionPolicy"));
    if (p.concurrency == ToolConcurrency::Capacity || p.concurrency == ToolConcurrency::ExternalLimited)
        text += " (capacity " + std::to_string(p.capacity) + ")";
    text += " on resource key " + core::quote(p.resource_key_template) + ", max_pending " +
            std::to_string(p.max_pending);
    switch (a.origin) {
        case PolicyOrigin::EngineDefault:
            text += ", the engine's default (no ToolExecutionController is installed: one call of a tool at a time "
                    "across the process)";
            break;
        case PolicyOrigin::RegistryDefault:
            text += ", the registry's default (no policy is registered for this tool)";
            break;
        case PolicyOrigin::Registered:
            text += ", registered for this tool";
            break;
    }
    text += ". To let more calls run, upsert a ToolExecutionPolicy for " + core::quote(a.tool_name) +
            " (concurrency Reentrant, or Capacity with a larger capacity, or a larger max_pending) in a "
            "ToolExecutionPolicyRegistry and install ToolExecutionController(registry) with "
            "GraphEngine.set_tool_execution_controller (docs/agents.md, \"Tool execution policies\")";
    return text;
}

[[noreturn]] void refuse_full(const Admission& a) {
    throw ToolPolicyRefusal("tool " + core::quote(a.tool_name) + " refused: " + std::to_string(a.policy.max_pending) +
                            " calls already wait for its resource (max_pending)" + policy_explained(a));
}

[[noreturn]] void end_wait(const Admission& a, WaitEnd end) {
    if (end == WaitEnd::Cancelled) {
        throw core::CancelledException(std::string(core::RUN_CANCELLED_PREFIX) + "while tool " +
                                        core::quote(a.tool_name) +
                                        " waited for its turn",
                                        a.cancel->reason());
    }
    throw ToolPolicyRefusal("tool " + core::quote(a.tool_name) + " waited longer than queue_timeout_ms (" +
                            std::to_string(a.policy.queue_timeout_ms) + ") for its turn" + policy_explained(a));
}

asio::awaitable<Lease> acquire(std::shared_ptr<ToolLeaseTable> table, std::string key, std::uint32_t limit,
                               const Admission& a) {
    auto executor = co_await asio::this_coro::executor;
    WaiterPtr w;
    {
        const auto held = table->lock();
        auto& r = table->resources[key];
        if (r.waiting.empty() && r.running < limit) {
            ++r.running;
            w = nullptr;
        } else {
            if (r.waiting.size() >= a.policy.max_pending) refuse_full(a);
            w = std::make_shared<Waiter>(executor);
            w->limit = limit;
            r.waiting.push_back(w);
        }
    }
    if (w) {
        const WaitEnd end = co_await wait_until_ready(*table, w, a.deadline, a.cancel, [&](std::vector<WaiterPtr>& woken) {
            auto& r = table->resources[key];
            r.waiting.erase(std::find(r.waiting.begin(), r.waiting.end(), w));
            ToolLeaseTable::grant(r, woken);  // one with a larger limit may fit now
            table->forget_if_idle(key);
        });
        if (end != WaitEnd::Ready) end_wait(a, end);
    }
    co_return Lease(table, std::move(key));
}

// A windowed quota (ExternalLimited): at most requests_per_window + burst starts
// within any window of window_ms.
asio::awaitable<void> admit_by_quota(ToolLeaseTable& table, const std::string& key, const Admission& a) {
    const ExternalLimit& quota = a.policy.external;
    if (quota.requests_per_window == 0 || quota.window_ms <= 0) co_return;
    const auto window = std::chrono::milliseconds(quota.window_ms);
    const auto allowed = quota.requests_per_window + quota.burst;
    for (;;) {
        Clock::time_point next;
        {
            const auto held = table.lock();
            auto& r = table.resources[key];
            r.window = window;
            ToolLeaseTable::prune(r);
            if (r.starts.size() < allowed) {
                r.starts.push_back(Clock::now());
                co_return;
            }
            next = r.starts.front() + window;
        }
        const bool timed_out = a.deadline && next > *a.deadline;
        std::vector<std::shared_ptr<core::CancelToken>> tokens{a.cancel};
        if (co_await core::wait_until(timed_out ? *a.deadline : next, std::move(tokens))) end_wait(a, WaitEnd::Cancelled);
        if (timed_out) end_wait(a, WaitEnd::TimedOut);
    }
}

// Whether a shared execution ended because the run of the call that made it
// stopped: that is not the outcome of the calls that joined it.
bool stopped_its_run(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const core::RunStopped&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Identical calls in flight at once share one execution and its outcome. A
// joiner whose own run goes on when the execution's run stops makes the call
// again (leading it, or joining another caller's).
asio::awaitable<std::string> single_flight(std::shared_ptr<ToolLeaseTable> table, const json& arguments,
                                           const Admission& a, ToolRun run) {
    const std::string key = a.tool_name + '\x1f' + canonical_text(arguments);
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        std::shared_ptr<ToolLeaseTable::Flight> flight;
        WaiterPtr w;
        {
            const auto held = table->lock();
            auto [it, leader] = table->flights.try_emplace(key);
            if (leader) {
                it->second = std::make_shared<ToolLeaseTable::Flight>();
            } else {
                if (it->second->joiners.size() >= a.policy.max_pending) refuse_full(a);
                w = std::make_shared<Waiter>(executor);
                it->second->joiners.push_back(w);
            }
            flight = it->second;
        }
        if (!w) {
            try {
                flight->result = co_await run();
            } catch (...) {
                flight->error = std::current_exception();
            }
            std::vector<WaiterPtr> woken;
            {
                const auto held = table->lock();
                table->flights.erase(key);
                for (const auto& joiner : flight->joiners) ToolLeaseTable::mark_ready(joiner, woken);
            }
            table->wake(woken);
        } else {
            const WaitEnd end = co_await wait_until_ready(*table, w, a.deadline, a.cancel, [&](std::vector<WaiterPtr>&) {
                auto& joiners = flight->joiners;
                joiners.erase(std::find(joiners.begin(), joiners.end(), w));
            });
            if (end != WaitEnd::Ready) end_wait(a, end);
            if (flight->error && stopped_its_run(flight->error) && !cancelled(a.cancel)) continue;
        }
        if (flight->error) std::rethrow_exception(flight->error);
        co_return flight->result;
    }
}

}  // namespace

std::string expand_resource_key(const std::string& key_template, const std::string& tool_name, const json& arguments) {
    static constexpr std::string_view kArgs = "{args.";
    std::string key;
    for (std::size_t i = 0; i < key_template.size();) {
        if (key_template.compare(i, 6, "{tool}") == 0) {
            key += tool_name;
            i += 6;
            continue;
        }
        if (key_template.compare(i, kArgs.size(), kArgs) == 0) {
            const std::size_t close = key_template.find('}', i);
            if (close != std::string::npos) {
                const std::string name = key_template.substr(i + kArgs.size(), close - i - kArgs.size());
                const json& value = arguments.is_object() ? member(arguments, name) : json();
                if (value.is_string()) {
                    key += value.get<std::string>();
                } else if (!value.is_null()) {
                    key += value.dump();
                }
                i = close + 1;
                continue;
            }
        }
        key += key_template[i++];
    }
    return key;
}

TOVALINE_ASIO_FRAME_FALSE_REPORT_BEGIN
asio::awaitable<std::string> execute_under_policy(ToolExecutionController& controller, const std::string& tool_name,
                                                  const json& arguments, std::shared_ptr<core::CancelToken> cancel,
                                                  ToolRun run) {
    PolicyOrigin origin = PolicyOrigin::EngineDefault;
    ToolExecutionPolicy policy;
    if (const auto& registry = controller.policies()) {
        std::optional<ToolExecutionPolicy> registered = registry->find(tool_name);
        origin = registered ? PolicyOrigin::Registered : PolicyOrigin::RegistryDefault;
        policy = registered ? std::move(*registered) : registry->resolve(tool_name);
    }
    std::optional<Clock::time_point> deadline;
    if (policy.queue_timeout_ms > 0) deadline = core::deadline_after(std::chrono::milliseconds(policy.queue_timeout_ms));
    const Admission admission{tool_name, policy, origin, deadline, cancel};
    const std::shared_ptr<ToolLeaseTable>& table = controller.config().leases;

    switch (policy.concurrency) {
        case ToolConcurrency::Reentrant:
            co_return co_await run();
        case ToolConcurrency::SingleFlight:
            co_return co_await single_flight(table, arguments, admission, std::move(run));
        case ToolConcurrency::Exclusive: {
            // One call of the tool at a time, whatever key its calls would have.
            Lease lease = co_await acquire(table, '\x1f' + tool_name, 1, admission);
            co_return co_await run();
        }
        case ToolConcurrency::KeyedExclusive:
        case ToolConcurrency::Capacity:
        case ToolConcurrency::ExternalLimited: {
            const std::uint32_t limit = policy.concurrency == ToolConcurrency::KeyedExclusive ? 1 : policy.capacity;
            std::string key = expand_resource_key(policy.resource_key_template, tool_name, arguments);
            Lease lease = co_await acquire(table, key, limit, admission);
            if (policy.concurrency == ToolConcurrency::ExternalLimited) co_await admit_by_quota(*table, key, admission);
            co_return co_await run();
        }
    }
    throw std::invalid_argument("tool " + core::quote(tool_name) + ": policy has an unknown concurrency");
}
TOVALINE_ASIO_FRAME_FALSE_REPORT_END

ToolExecutionController& default_tool_execution_controller() {
    static const auto controller = std::make_shared<ToolExecutionController>(ToolExecutionControllerConfig{});
    return *controller;
}

}  // namespace tovaline::agents
