#include "graph/loop_inbox.hpp"

#include <pybind11/stl.h>

#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "module/errors.hpp"
#include "module/imports.hpp"
#include "module/python_lock.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

namespace {

struct Delivery {
    GilHeld<py::object> future;
    std::exception_ptr error;
    graph::RunResult result;
};

struct Inbox {
    GilHeld<py::object> loop;  // keeps the loop, so its address names no other loop meanwhile
    std::vector<Delivery> items;
    bool scheduled = false;  // a drain is on its way to the loop
};

// By loop. Never destroyed: outcomes still in it at exit are dropped with the process.
std::mutex& inboxes_mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

std::unordered_map<PyObject*, std::shared_ptr<Inbox>>& inboxes() {
    static auto* map = new std::unordered_map<PyObject*, std::shared_ptr<Inbox>>;
    return *map;
}

// Everything waiting in `inbox`; the next outcome for its loop schedules a new drain.
std::vector<Delivery> take(const std::shared_ptr<Inbox>& inbox) {
    std::lock_guard lock(inboxes_mutex());
    std::vector<Delivery> items = std::move(inbox->items);
    inbox->scheduled = false;
    auto found = inboxes().find(inbox->loop->ptr());
    if (found != inboxes().end() && found->second == inbox) inboxes().erase(found);
    return items;
}

// On the loop's thread, with the lock held.
void resolve(Delivery& delivery) {
    const py::module_& module = extension_module();
    const py::object& future = *delivery.future;
    try {
        if (delivery.error) {
            module.attr("_safe_set_future_exception")(future, exception_ptr_to_py(delivery.error));
        } else {
            module.attr("_safe_set_future_result")(future, py::cast(std::move(delivery.result)));
        }
    } catch (py::error_already_set& failure) {
        // The outcome could not be converted: the future gets that error rather
        // than leave an awaiting task hanging forever.
        try {
            module.attr("_safe_set_future_exception")(future, failure.value());
        } catch (py::error_already_set&) {
        }
    }
}

// The scheduled drain. A loop that closes before running it discards it; the
// outcomes are dropped then, with the lock held, instead of waiting forever.
struct DrainTicket {
    explicit DrainTicket(std::shared_ptr<Inbox> box) : inbox(std::move(box)) {}
    DrainTicket(const DrainTicket&) = delete;
    DrainTicket& operator=(const DrainTicket&) = delete;

    std::shared_ptr<Inbox> inbox;
    bool drained = false;

    ~DrainTicket() {
        if (!drained) take(inbox);
    }
};

}  // namespace

void deliver_to_loop(const GilHeld<py::object>& loop, GilHeld<py::object> future, std::exception_ptr error,
                     graph::RunResult result) {
    std::shared_ptr<Inbox> inbox;
    {
        std::lock_guard lock(inboxes_mutex());
        std::shared_ptr<Inbox>& slot = inboxes()[loop->ptr()];
        if (!slot) {
            slot = std::make_shared<Inbox>();
            slot->loop = loop;
        }
        slot->items.push_back(Delivery{std::move(future), std::move(error), std::move(result)});
        if (slot->scheduled) return;
        slot->scheduled = true;
        inbox = slot;
    }
    PythonLock gil;
    try {
        if (loop->attr("is_closed")().cast<bool>()) {
            take(inbox);
            return;
        }
        auto ticket = std::make_shared<DrainTicket>(inbox);
        loop->attr("call_soon_threadsafe")(py::cpp_function([ticket] {
            ticket->drained = true;
            for (Delivery& delivery : take(ticket->inbox)) resolve(delivery);
        }));
    } catch (py::error_already_set&) {
        // The loop cannot take the drain (it closed meanwhile): nothing will resolve these.
        take(inbox);
    }
}

}  // namespace tovaline::pybind
