#include "graph/loop_inbox.hpp"

#include <pybind11/stl.h>

#include <asio/steady_timer.hpp>

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>
#include <utility>
#include <vector>

#include "graph/run_future.hpp"
#include "module/errors.hpp"
#include "module/thread_parking.hpp"
#include "tovaline/core/runtime.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

namespace {

// How a run ended, for the future waiting at `ticket`.
struct Outcome {
    std::uint64_t ticket;
    std::exception_ptr error;
    graph::RunResult result;
    GilHeld<py::object> owner;
};

// An event of a streaming run, for the callback registered at `ticket`.
struct StreamEvent {
    std::uint64_t ticket;
    graph::GraphEvent event;
};

using Delivery = std::variant<Outcome, StreamEvent>;

struct Watch;

}  // namespace

class LoopInbox {
public:
    std::mutex mutex;  // guards what follows, up to `loop`
    int wake_fd = -1;
    std::vector<Delivery> items;
    bool signalled = false;  // wake_fd was written and the loop has not taken the items since
    bool closed = false;     // the loop no longer watches: outcomes are dropped
    bool hold_back_timed = false;  // a timer will wake the loop for outcomes held back

    // Touched on the loop's thread only, with the interpreter lock held.
    // None holds a reference: they live as long as the loop's reader, which
    // closes the inbox when it goes. The loop is the inbox's key in inboxes().
    PyObject* loop = nullptr;
    // Futures waiting for an outcome and the callbacks of streaming runs, by
    // ticket: dicts the loop's reader holds, where the garbage collector sees
    // what they refer to (the loop, often).
    PyObject* futures = nullptr;
    PyObject* callbacks = nullptr;
    std::uint64_t next_ticket = 0;
    std::weak_ptr<Watch> watch;
};

namespace {

// While more awaitable runs wait to start, the loop is not woken for each
// outcome: every wake-up has the loop's thread take the interpreter lock while
// the run threads need it for their nodes, and the hand-offs would cost more
// than the runs. Outcomes are held back until no run waits to start, a batch is
// full, or the first one held back has waited kMaxHoldBack.
constexpr std::size_t kFullBatch = 64;
constexpr std::chrono::microseconds kMaxHoldBack{500};

// With the inbox's mutex held.
void wake_loop(LoopInbox& inbox) {
    inbox.signalled = true;
    const std::uint64_t one = 1;
    if (::write(inbox.wake_fd, &one, sizeof one) < 0) {
        // Only a full counter refuses a write: the loop has a wake-up pending anyway.
    }
}

// Wakes the loop kMaxHoldBack from now unless it has been woken meanwhile.
// False when no timer can be set (the runtime is stopping).
bool time_hold_back(const std::shared_ptr<LoopInbox>& inbox) {
    try {
        auto timer = std::make_shared<asio::steady_timer>(core::Runtime::instance().io_executor(), kMaxHoldBack);
        timer->async_wait([timer, weak = std::weak_ptr<LoopInbox>(inbox)](const std::error_code&) {
            const std::shared_ptr<LoopInbox> held = weak.lock();
            if (!held) return;
            std::lock_guard lock(held->mutex);
            held->hold_back_timed = false;
            if (!held->closed && !held->signalled && !held->items.empty()) wake_loop(*held);
        });
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The inbox of each loop that has runs in flight, by loop; touched with the
// interpreter lock held only. Never destroyed: inboxes still in it at exit
// are dropped with the process.
std::unordered_map<PyObject*, std::shared_ptr<LoopInbox>>& inboxes() {
    static auto* map = new std::unordered_map<PyObject*, std::shared_ptr<LoopInbox>>;
    return *map;
}

void forget(const std::shared_ptr<LoopInbox>& inbox) {
    auto found = inboxes().find(inbox->loop);
    if (found != inboxes().end() && found->second == inbox) inboxes().erase(found);
}

// Stops taking outcomes: later deliveries are dropped where they arrive.
// Returns what was waiting, for the caller to release with the lock held.
std::vector<Delivery> close_inbox(LoopInbox& inbox) {
    std::lock_guard lock(inbox.mutex);
    inbox.closed = true;
    if (inbox.wake_fd >= 0) ::close(inbox.wake_fd);
    inbox.wake_fd = -1;
    return std::move(inbox.items);
}

// The loop's reader callback holds this. Dropped by the loop without our
// asking (the loop closed with runs in flight), it closes the inbox.
struct Watch {
    explicit Watch(std::shared_ptr<LoopInbox> box) : inbox(std::move(box)) {}
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    std::shared_ptr<LoopInbox> inbox;
    bool removed = false;  // we removed the reader ourselves

    ~Watch() {
        if (removed) return;
        close_inbox(*inbox);
        forget(inbox);
    }
};

// The methods of futures and loops the bridge calls, through the interpreter's
// own method calls: a loop resolves thousands of futures in a burst. Names made
// once and kept for the process (the lock is held; nothing here releases it).
// Every call is made as call_method_or_park: the loop's thread may be a daemon
// thread, which the exiting interpreter ends inside any of them.
struct MethodNames {
    PyObject* done = PyUnicode_InternFromString("done");
    PyObject* set_result = PyUnicode_InternFromString("set_result");
    PyObject* set_exception = PyUnicode_InternFromString("set_exception");
    PyObject* add_reader = PyUnicode_InternFromString("add_reader");
    PyObject* remove_reader = PyUnicode_InternFromString("remove_reader");
    PyObject* call_exception_handler = PyUnicode_InternFromString("call_exception_handler");
};

const MethodNames& method_names() {
    static const MethodNames* const names = new MethodNames;
    return *names;
}

// On the loop's thread, with the lock held. A future cancelled meanwhile
// keeps its state, and the outcome is not even converted.
py::object ticket_key(std::uint64_t ticket) {
    auto key = py::reinterpret_steal<py::object>(PyLong_FromUnsignedLongLong(ticket));
    if (!key) throw py::error_already_set();
    return key;
}

// The entry of `ticket` in `dict`, taken out of it; None when there is none.
py::object take(const py::dict& dict, const py::object& ticket) {
    PyObject* taken = nullptr;
    if (PyDict_Pop(dict.ptr(), ticket.ptr(), &taken) < 0) throw py::error_already_set();
    return taken != nullptr ? py::reinterpret_steal<py::object>(taken) : py::none();
}

void resolve(Outcome& delivery, const py::dict& futures, const py::dict& callbacks) {
    const py::object ticket = ticket_key(delivery.ticket);
    take(callbacks, ticket);  // the run has no more events
    const py::object future = take(futures, ticket);
    if (future.is_none()) return;  // taken by someone who dug the dict out of the loop's reader
    try {
        if (end_cancelled_run(future)) return;
        if (delivery.error) {
            set_future_exception_unless_done(future, exception_ptr_to_py(delivery.error));
        } else if (!future_done(future)) {
            call_method_or_park(future, method_names().set_result, py::cast(std::move(delivery.result)));
        }
    } catch (py::error_already_set& failure) {
        // The outcome could not be converted: the future gets that error rather
        // than leave an awaiting task hanging forever.
        try {
            set_future_exception_unless_done(future, failure.value());
        } catch (py::error_already_set&) {
        }
    }
}

// Calls the stream's callback. Its exception goes to the loop's exception
// handler, as a callback the loop itself ran; one that is not an Exception
// (KeyboardInterrupt, SystemExit) leaves the drain once the rest is handed over.
void hand_over(const py::object& loop, const py::dict& callbacks, StreamEvent& item,
               std::optional<py::error_already_set>& interrupt) {
    try {
        PyObject* callback = PyDict_GetItemWithError(callbacks.ptr(), ticket_key(item.ticket).ptr());
        if (callback == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return;  // taken by someone who dug the dict out of the loop's reader
        }
        const auto held = py::reinterpret_borrow<py::object>(callback);  // the callback may drop its entry
        call_or_park(held, py::cast(std::move(item.event)));
    } catch (py::error_already_set& failure) {
        if (!failure.matches(PyExc_Exception)) {
            if (!interrupt) interrupt.emplace(std::move(failure));
            return;
        }
        try {
            py::dict context;
            context["message"] = "Exception in the stream callback of an awaitable run";
            context["exception"] = failure.value();
            call_method_or_park(loop, method_names().call_exception_handler, context);
        } catch (py::error_already_set&) {
            // A handler that fails has been told all it could be.
        }
    }
}

void stop_watching(const std::shared_ptr<LoopInbox>& inbox, const py::object& loop) {
    if (auto watch = inbox->watch.lock()) watch->removed = true;
    int fd = -1;
    {
        std::lock_guard lock(inbox->mutex);
        fd = inbox->wake_fd;
    }
    try {
        call_method_or_park(loop, method_names().remove_reader, py::int_(fd));
    } catch (py::error_already_set&) {
        // A loop that cannot remove it has closed: it watches nothing any more.
    }
    close_inbox(*inbox);
    forget(inbox);
}

// The reader callback, on the loop's thread.
void drain(std::shared_ptr<LoopInbox> inbox, const py::object& loop, const py::dict& futures,
           const py::dict& callbacks) {
    // The inbox gets an empty list with room for a full batch, so the run
    // threads that hand over the next outcomes do not grow it under its lock.
    std::vector<Delivery> items;
    items.reserve(kFullBatch);
    {
        std::lock_guard lock(inbox->mutex);
        std::uint64_t count = 0;
        if (inbox->wake_fd >= 0 && ::read(inbox->wake_fd, &count, sizeof count) < 0) {
            // Nothing to read: a wake-up already taken with the items.
        }
        items.swap(inbox->items);
        inbox->signalled = false;
    }
    std::optional<py::error_already_set> interrupt;
    for (Delivery& delivery : items) {
        if (auto* outcome = std::get_if<Outcome>(&delivery)) {
            resolve(*outcome, futures, callbacks);
        } else {
            hand_over(loop, callbacks, std::get<StreamEvent>(delivery), interrupt);
        }
    }
    items.clear();  // owners are released here, with the lock held
    if (PyDict_GET_SIZE(futures.ptr()) == 0) stop_watching(inbox, loop);
    if (interrupt) throw std::move(*interrupt);
}

std::shared_ptr<LoopInbox> watch_loop(const py::object& loop) {
    auto inbox = std::make_shared<LoopInbox>();
    inbox->loop = loop.ptr();
    py::dict futures;
    py::dict callbacks;
    inbox->futures = futures.ptr();
    inbox->callbacks = callbacks.ptr();
    inbox->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (inbox->wake_fd < 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    auto watch = std::make_shared<Watch>(inbox);
    inbox->watch = watch;
    try {
        // The reader holds the loop, the futures and the callbacks: they go with it.
        const py::cpp_function reader(
            [watch](const py::object& loop, const py::dict& futures, const py::dict& callbacks) {
                drain(watch->inbox, loop, futures, callbacks);
            });
        call_method_or_park(loop, method_names().add_reader, py::int_(inbox->wake_fd), reader, loop, futures,
                            callbacks);
    } catch (...) {
        watch->removed = true;
        close_inbox(*inbox);
        throw;
    }
    return inbox;
}

}  // namespace

bool future_done(const py::object& future) {
    const py::object done = call_method_or_park(future, method_names().done);
    const int truth = PyObject_IsTrue(done.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
}

void set_future_result_unless_done(const py::object& future, const py::object& value) {
    if (!future_done(future)) call_method_or_park(future, method_names().set_result, value);
}

void set_future_exception_unless_done(const py::object& future, const py::object& exception) {
    if (!future_done(future)) call_method_or_park(future, method_names().set_exception, exception);
}

OutcomeAddress await_outcome(const py::object& loop, const py::object& future, const py::object& callback) {
    auto found = inboxes().find(loop.ptr());
    std::shared_ptr<LoopInbox> inbox = found != inboxes().end() ? found->second : nullptr;
    if (!inbox) {
        inbox = watch_loop(loop);
        inboxes()[loop.ptr()] = inbox;
    }
    const std::uint64_t ticket = inbox->next_ticket++;
    const py::object key = ticket_key(ticket);
    if (!callback.is_none() && PyDict_SetItem(inbox->callbacks, key.ptr(), callback.ptr()) != 0) {
        throw py::error_already_set();
    }
    if (PyDict_SetItem(inbox->futures, key.ptr(), future.ptr()) != 0) throw py::error_already_set();
    return {std::move(inbox), ticket};
}

void deliver_to_loop(OutcomeAddress to, std::exception_ptr error, graph::RunResult result,
                     GilHeld<py::object> owner) {
    std::shared_ptr<LoopInbox> inbox = std::move(to.inbox);
    std::shared_ptr<LoopInbox> timed;
    {
        LoopInbox& box = *inbox;
        Delivery delivery{Outcome{to.ticket, std::move(error), std::move(result), std::move(owner)}};
        std::lock_guard lock(box.mutex);
        if (box.closed) return;  // the loop has closed: the outcome is dropped (the holders take the lock)
        box.items.push_back(std::move(delivery));
        if (box.signalled) return;
        const bool more_coming = core::Runtime::instance().awaitable_runs().has_waiting_jobs();
        if (!more_coming || box.items.size() >= kFullBatch) {
            wake_loop(box);
        } else if (!box.hold_back_timed) {
            box.hold_back_timed = true;
            timed = std::move(inbox);
        }
    }
    if (timed && !time_hold_back(timed)) {
        std::lock_guard lock(timed->mutex);
        timed->hold_back_timed = false;
        if (!timed->closed && !timed->signalled) wake_loop(*timed);
    }
}

void deliver_event(const std::weak_ptr<LoopInbox>& to, std::uint64_t ticket, const graph::GraphEvent& event) {
    const std::shared_ptr<LoopInbox> inbox = to.lock();
    if (!inbox) return;  // the run is over for its loop
    std::lock_guard lock(inbox->mutex);
    if (inbox->closed) return;
    inbox->items.emplace_back(std::in_place_type<StreamEvent>, ticket, event);
    // Events are not held back: a stream is read as it comes.
    if (!inbox->signalled) wake_loop(*inbox);
}

}  // namespace tovaline::pybind
