// Awaitable runs: run_async, run_stream_async and resume_async return an asyncio
// future at once; the run itself goes to the runtime's pool for awaitable runs
// (core/runtime.hpp), and its outcome (and every streamed event) is handed back
// to the loop's own thread, so futures and user callbacks are only ever touched
// there. The run thread hands the outcome over itself: a hop through the I/O
// thread would cost two more wake-ups and another turn of the interpreter lock.

#include <pybind11/functional.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "graph/bind_engine.hpp"
#include "graph/loop_inbox.hpp"
#include "graph/run_future.hpp"
#include "module/convert.hpp"
#include "module/engine_calls.hpp"
#include "module/errors.hpp"
#include "module/imports.hpp"
#include "module/holders.hpp"
#include "module/run_python_context.hpp"
#include "module/thread_parking.hpp"
#include "module/typed_object.hpp"
#include "tovaline/core/run_host_context.hpp"
#include "tovaline/core/runtime.hpp"
#include "tovaline/graph/engine.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

using graph::GraphEngine;
using graph::RunConfig;
using graph::RunResult;

namespace {

// What an awaitable run returns: a future of the loop that called, resolved
// with the run's result.
using RunFuture = Typed<hint::Future<RunResult>>;

// The running loop and a future of it; on the loop's thread, which may be a
// daemon thread the exiting interpreter ends: the calls into Python park it then.
struct LoopFuture {
    py::object loop;
    py::object future;

    // A plain future.
    static LoopFuture on_running_loop() {
        py::object loop = running_loop();
        static PyObject* const create_future = PyUnicode_InternFromString("create_future");
        py::object future = call_method_or_park(loop, create_future);
        return {std::move(loop), std::move(future)};
    }

    // A future whose cancellation cancels `token`.
    static LoopFuture cancelling(std::shared_ptr<core::CancelToken> token) {
        py::object loop = running_loop();
        py::object future = make_run_future(loop, std::move(token));
        return {std::move(loop), std::move(future)};
    }

private:
    static py::object running_loop() {
        // Read at each call, so a replaced asyncio.get_running_loop is the one called;
        // the name is made once.
        static PyObject* const name = PyUnicode_InternFromString("get_running_loop");
        const py::object get_running_loop = asyncio_module().attr(name);
        return call_or_park(get_running_loop);
    }
};

// The outcome a run owes the future waiting at its address: delivered once,
// by the run or by its refusal. A run the pool drops unstarted (it was queued,
// or posted, when the pool stopped at interpreter exit) delivers the exit's
// error as it is destroyed: the awaiting task, which may be a node's asyncio.run
// on an engine thread, would otherwise wait forever and hold up the exit.
class OwedOutcome {
public:
    OwedOutcome(OutcomeAddress to, GilHeld<py::object> owner) : to_(std::move(to)), owner_(std::move(owner)) {}
    OwedOutcome(OwedOutcome&&) noexcept = default;  // the moved-from one owes nothing
    OwedOutcome& operator=(OwedOutcome&&) = delete;
    ~OwedOutcome() {
        if (to_.inbox) {
            // Made before it is handed over: the exception's message is shared
            // with the temporary it was copied from, whose release must not
            // come after the loop's thread may have read and dropped it.
            std::exception_ptr stopped =
                std::make_exception_ptr(std::runtime_error("the pool of awaitable runs has stopped: the interpreter is exiting"));
            deliver(std::move(stopped));
        }
    }

    void deliver(std::exception_ptr error, RunResult result = {}) {
        deliver_to_loop(std::exchange(to_, {}), std::move(error), std::move(result), std::move(owner_));
    }

private:
    OutcomeAddress to_;
    GilHeld<py::object> owner_;
};

// Runs `work` on the runtime's pool for awaitable runs, its Python code in
// `context`, and hands its outcome to the future waiting at `to`; `owner` (the
// engine's Python object) is released on the loop's thread, with the
// interpreter lock it already holds.
template <class Work>
void start(Work work, OutcomeAddress to, py::object owner, std::shared_ptr<void> context = context_for_awaitable_run()) {
    // The context goes with the owner, to be dropped on the loop's thread with
    // the lock it holds there: a run thread would take the lock once more for it.
    auto owners = std::make_shared<std::pair<GilHeld<py::object>, std::shared_ptr<void>>>(hold_py(std::move(owner)),
                                                                                       context);
    GilHeld<py::object> owner_and_context(owners, owners->first.get());
    // Refused when no run thread is free for long (all are blocked): the
    // future then fails with the pool's error, and the run never starts.
    struct Run {
        Work work;
        OwedOutcome outcome;
        std::shared_ptr<void> context;

        void operator()() {
            std::exception_ptr error;
            RunResult result;
            try {
                const core::RunHostContextScope in_context(std::move(context));
                result = work();
            } catch (...) {
                error = std::current_exception();
            }
            outcome.deliver(std::move(error), std::move(result));
        }
        void refuse(std::exception_ptr error) { outcome.deliver(std::move(error)); }
    };
    core::Runtime::instance().awaitable_runs().post(
        Run{std::move(work), OwedOutcome(std::move(to), std::move(owner_and_context)), std::move(context)});
}

std::shared_ptr<core::CancelToken> ensure_token(RunConfig& config) {
    // At interpreter exit the run is cancelled, so it stops at its next
    // cancellation point instead of holding up the exit.
    cancel_at_exit(config.cancel_token);
    return config.cancel_token;
}

RunFuture engine_run_async(py::object self, RunConfig config) {
    auto engine = self.cast<std::shared_ptr<GraphEngine>>();
    LoopFuture target = LoopFuture::cancelling(ensure_token(config));
    OutcomeAddress to = await_outcome(target.loop, target.future);
    start([engine = std::move(engine), request = graph::RunRequest{.config = std::move(config)}] {
              return engine->run(request);
          },
          std::move(to), std::move(self));
    return RunFuture(std::move(target.future));
}

RunFuture engine_run_stream_async(py::object self, RunConfig config, StreamCallback callback) {
    auto engine = self.cast<std::shared_ptr<GraphEngine>>();
    LoopFuture target = LoopFuture::cancelling(ensure_token(config));
    std::shared_ptr<void> context = context_for_awaitable_run();
    OutcomeAddress to = await_outcome(target.loop, target.future, in_copies_of_run_context(context, std::move(callback)));
    graph::EventSink sink = [inbox = std::weak_ptr<LoopInbox>(to.inbox), ticket = to.ticket](
                                const graph::GraphEvent& event) { deliver_event(inbox, ticket, event); };
    start([engine = std::move(engine),
           request = graph::RunRequest{.config = std::move(config), .sink = std::move(sink)}] {
              return engine->run(request);
          },
          std::move(to), std::move(self), std::move(context));
    return RunFuture(std::move(target.future));
}

RunFuture engine_resume_async(py::object self, std::string thread_id, py::object resume_value) {
    auto engine = self.cast<std::shared_ptr<GraphEngine>>();
    LoopFuture target = LoopFuture::on_running_loop();
    graph::RunRequest request;
    request.config.thread_id = std::move(thread_id);
    request.resume = graph::ResumeRequest::latest(py_to_json(resume_value));
    OutcomeAddress to = await_outcome(target.loop, target.future);
    start([engine = std::move(engine), request = std::move(request)] { return engine->run(request); }, std::move(to),
          std::move(self));
    return RunFuture(std::move(target.future));
}

constexpr const char* kRunAsyncDoc =
    "Awaitable peer of run(). Use under an asyncio loop:\n"
    "\n"
    "    import asyncio\n"
    "    async def go():\n"
    "        result = await engine.run_async(cfg)\n"
    "    asyncio.run(go())\n"
    "\n"
    "Multiple concurrent run_async() calls overlap on the binding's internal asio worker; combine with "
    "asyncio.gather to fan out across thread_ids.\n"
    "\n"
    "Cancelling the returned Future (fut.cancel(), or cancelling the asyncio task awaiting it) propagates through "
    "the engine super-step loop and into in-flight LLM HTTP requests via asio cancellation, so a cancelled run no "
    "longer burns LLM tokens until the upstream call finishes.";

constexpr const char* kRunStreamAsyncDoc =
    "Awaitable peer of run_stream(). The callback is invoked for each GraphEvent \u2014 events are hopped onto the "
    "asyncio loop, so the callback runs on the user's Python thread, not on the engine worker.\n"
    "\n"
    "Cancelling the returned Future propagates into in-flight LLM HTTP requests via asio cancellation, so a "
    "cancelled stream stops billable token generation.";

}  // namespace

void bind_awaitable_runs(GraphEngineClass& cls) {
    cls.def("run_async", &engine_run_async, py::arg("config"), kRunAsyncDoc);
    cls.def("run_stream_async", &engine_run_stream_async, py::arg("config"), py::arg("callback"), kRunStreamAsyncDoc);
    // A plain future: cancelling it leaves the resume running and
    // discards its outcome.
    cls.def("resume_async", &engine_resume_async, py::arg("thread_id"), py::arg("resume_value") = py::none(),
            "Awaitable peer of resume(). Restart an interrupted run from the most recent checkpoint, optionally "
            "injecting a value (typically the human's response in HITL flows).");
}

}  // namespace tovaline::pybind
