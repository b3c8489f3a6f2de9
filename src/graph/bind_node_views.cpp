// GraphState, RunContext and NodeInput: read-only views handed to Python for
// the length of one node or condition call.
#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include <chrono>
#include <stdexcept>

#include "graph/bind_engine.hpp"
#include "graph/call_views.hpp"
#include "module/convert.hpp"
#include "module/record_types.hpp"
#include "graph/write_lists.hpp"
#include "tovaline/store/store.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

using graph::GraphEvent;
using graph::GraphState;
using graph::NodeInput;
using graph::RunContext;

namespace {

// Builds the one error text shared by every closed-scope check, both in require_open and in the
// stream_cb callable, so every view names itself the same way when it is used too late.
std::string used_after_return(const char* what) {
    return std::string(what) +
           " was used after the node or condition call that received it returned; read what you need during the call";
}

// Each scope starts open and is closed by ~NodeInputCall, so any view read after its call has
// returned raises RuntimeError here before the stored pointer or input is used.
void require_open(const std::shared_ptr<CallScope>& scope, const char* what) {
    if (!scope->is_open()) throw std::runtime_error(used_after_return(what));
}

}  // namespace

// Every GraphState method bound below reads through this accessor, so a state view kept past its
// call fails with a clear error instead of dereferencing its stored pointer.
const GraphState& StateView::get() const {
    require_open(scope, "GraphState");
    return *state;
}

// Same guard for RunContext; a fresh RunContextView is made on each input.ctx read, but all of
// them share the input's scope.
const RunContext& RunContextView::get() const {
    require_open(scope, "RunContext");
    return *ctx;
}

// Same guard for NodeInput; the state, ctx and stream_cb attributes all pass through here first.
const NodeInput& NodeInputView::get() const {
    require_open(scope, "NodeInput");
    return input;
}

// Used for condition calls; the wrapper takes the caller's scope, so the require_open checks stop
// it as soon as that scope is closed.
py::object wrap_graph_state(const GraphState& state, const std::shared_ptr<CallScope>& scope) {
    return py::cast(StateView{&state, scope});
}

// Reuses the parked Python NodeInput when the previous call left one in spare_, overwriting its
// input and reopening its scope; otherwise it creates a fresh view with its own CallScope and an
// empty state cache.
NodeInputCall::NodeInputCall(SpareInputView& spare, const NodeInput& input) : spare_(spare) {
    if (spare_.object) {
        in_use_ = std::move(spare_);
        NodeInputView& view = *in_use_.view;
        view.input = input;
        // state_record is set only if Python read input.state during an earlier call; repointing
        // it makes the cached GraphState object show this call's state rather than the previous
        // one.
        if (view.state_record != nullptr) view.state_record->state = input.state;
        // The scope was closed when the previous call ended; without reopening it, every get() in
        // this call would throw.
        view.scope->reopen();
    } else {
        in_use_.object = py::cast(NodeInputView{input, std::make_shared<CallScope>(), py::object()});
        // Keeps a direct pointer to the C++ record inside the Python object, so the destructor and
        // later reuse can reach the view without casting again.
        in_use_.view = &record_of<NodeInputView>(in_use_.object);
    }
}

// Closes the scope first, so any reference Python kept (input, state, ctx or stream_cb) raises on
// its next use, and only then decides whether the object may be parked.
NodeInputCall::~NodeInputCall() {
    const NodeInputView& view = *in_use_.view;
    view.scope->close();
    // Held only here (and, for the state view, only by this view): no Python
    // code can reach it, so the next call may reuse it.
    const bool state_unheld = !view.state || Py_REFCNT(view.state.ptr()) == 1;
    // The scope's expected holders are the view and, if a state view was cached, that StateView.
    // For example, if the node kept input.ctx, its RunContextView adds a holder, so use_count is 3
    // instead of 2 and reuse is refused.
    const long internal_holders = view.state ? 2 : 1;
    // The object is parked only when all three checks pass; otherwise in_use_ is released and any
    // stray reference just sees a closed scope.
    if (Py_REFCNT(in_use_.object.ptr()) == 1 && state_unheld && view.scope.use_count() == internal_holders)
        spare_ = std::move(in_use_);
}

// Each method below calls get() first, so every read is refused once the call has ended.
void bind_graph_state(py::module_& m) {
    py::class_<StateView>(m, "GraphState",
                          "Read-only view of graph state during node execution. Nodes communicate state changes by "
                          "returning ChannelWrite objects — do not look for setters here.")
        .def(
            "get", [](const StateView& self, std::string_view channel) { return json_to_py(self.get().value(channel)); },
            py::arg("channel"), "Read a channel's current value. Returns None for missing channels.")
        .def(
            "get_messages", [](const StateView& self) { return self.get().get_messages(); },
            "Convenience: parse the 'messages' channel as a list of ChatMessage objects.")
        .def(
            "serialize", [](const StateView& self) { return json_to_py(self.get().serialize()); },
            "Whole-state JSON snapshot (channels + global version). Mostly useful for debugging custom nodes.")
        .def(
            "channel_names", [](const StateView& self) { return self.get().channel_names(); },
            "List of all channel names declared by the graph definition.")
        .def(
            "channel_version",
            [](const StateView& self, std::string_view channel) { return self.get().channel_version(channel); },
            py::arg("channel"), "Per-channel version counter (incremented on each write).")
        .def(
            "global_version", [](const StateView& self) { return self.get().global_version(); },
            "Sum of all channel versions; useful for detecting any change since a given snapshot.");
}

namespace {

// Returns None without a deadline; otherwise it returns whole milliseconds left on the steady
// clock.
py::object deadline_remaining_ms(const RunContext& ctx) {
    if (!ctx.stop.deadline) return py::none();
    const auto remaining =
        std::chrono::duration_cast<std::chrono::nanoseconds>(*ctx.stop.deadline - std::chrono::steady_clock::now()).count();
    // The cutoff maps both less than 1 ms and a passed deadline to 0. For example, 2,500,000 ns
    // gives 2, 999,999 ns gives 0, and a negative remainder also gives 0.
    return py::int_(remaining > 999999 ? remaining / 1000000 : 0);
}

// An empty token handle becomes None rather than a Python CancelToken.
py::object optional_token(const std::shared_ptr<core::CancelToken>& token) {
    return token ? py::cast(token) : py::none();
}

// A Python callable for the node's event sink, usable only during the call: the
// sink (and whatever it captures) belongs to the run's frame for this call.
py::object stream_callable(const NodeInputView& view) {
    // The scope is checked when the attribute is read; a closed view raises before a callable is
    // built.
    const NodeInput& input = view.get();
    if (input.stream_cb == nullptr) return py::none();
    return py::cpp_function(
        [sink = input.stream_cb, scope = view.scope](const GraphEvent& event) {
            // Each invocation goes through the scope with the stream_cb message rather than
            // calling the captured sink directly.
            scope->enter(used_after_return("stream_cb"), [&] { (*sink)(event); });
        },
        py::arg("event"));
}

}  // namespace

// Unlike NodeInput.state, ctx is not cached: each read of input.ctx builds a new RunContextView
// sharing the input's scope.
void bind_run_context(py::module_& m) {
    py::class_<RunContextView>(m, "RunContext",
                               "Per-run dispatch metadata threaded by the engine. New nodes read this from ``input.ctx`` "
                               "inside their ``run(input)`` override. Read-only — the engine constructs and owns it.")
        .def_property_readonly(
            "cancel_token", [](const RunContextView& self) { return optional_token(self.get().stop.cancel_token); },
            "The active CancelToken for this run, or None when the caller didn't opt in. Hand it on to the provider's "
            "completion call so a cancelled run stops waiting for the model.")
        .def_property_readonly(
            "step", [](const RunContextView& self) { return self.get().identity.step; },
            "Current super-step index, updated by the engine at the top of each super-step iteration.")
        .def_property_readonly(
            "thread_id", [](const RunContextView& self) { return self.get().identity.thread_id; }, "Mirrors ``RunConfig.thread_id``.")
        .def_property_readonly(
            "run_id", [](const RunContextView& self) { return self.get().identity.run_id; },
            "Durable Program run identity supplied through RunMetadata.")
        .def_property_readonly(
            "trace_id", [](const RunContextView& self) { return self.get().identity.trace_id; },
            "Trace correlator supplied through RunMetadata.")
        .def_property_readonly("model_token_budget",
                               [](const RunContextView& self) { return self.get().stop.model_token_budget; })
        .def_property_readonly("budget_cancel_token",
                               [](const RunContextView& self) { return optional_token(self.get().stop.budget_cancel_token); })
        .def_property_readonly("has_deadline",
                               [](const RunContextView& self) { return self.get().stop.deadline.has_value(); })
        .def_property_readonly("deadline_remaining_ms",
                               [](const RunContextView& self) { return deadline_remaining_ms(self.get()); })
        .def_property_readonly(
            "stream_mode", [](const RunContextView& self) { return static_cast<unsigned>(self.get().identity.stream_mode); },
            "Mirrors ``RunConfig.stream_mode`` as the underlying flag bits.")
        .def_property_readonly(
            "store",
            [](const RunContextView& self) -> py::object {
                // The store is a shared handle; an empty one is reported as None.
                const auto& store = self.get().services.store;
                return store ? py::cast(store) : py::none();
            },
            "The engine's Store, or None when none was installed. This is how a node body remembers something across "
            "conversations: ``prefs = input.ctx.store.get(('users', user_id), 'preferences')``.")
        .def_property_readonly(
            "resume_value",
            [](const RunContextView& self) -> py::object {
                // resume.value is optional JSON; an absent value becomes None, separate from any
                // JSON value that was supplied.
                const auto& value = self.get().resume.value;
                return value ? json_to_py(*value) : py::none();
            },
            "The value passed to ``engine.resume(thread_id, value)`` — the human's answer to a NodeInterrupt. It is None "
            "on a fresh run, so a node can tell an unanswered interrupt from a negative answer.");

    py::class_<NodeInputView>(m, "NodeInput",
                              "Per-call input bundle of the unified ``run(input)`` override. New Python nodes override "
                              "``def run(self, input)`` and read ``input.state`` / ``input.ctx`` / ``input.stream_cb``.")
        .def_property_readonly(
            "state",
            [](NodeInputView& self) {
                const GraphState* state = self.get().state;
                // On the first read, a StateView is made and cached together with a pointer to its
                // record, so later reads return the same Python object and NodeInputCall can
                // repoint it when the input is reused.
                if (!self.state) {
                    self.state = py::cast(StateView{state, self.scope});
                    self.state_record = &record_of<StateView>(self.state);
                }
                // The same cached object is returned on every read within a call and across reused
                // calls.
                return self.state;
            },
            "Read-only ``GraphState`` for this dispatch.")
        .def_property_readonly(
            "ctx", [](const NodeInputView& self) { return py::cast(RunContextView{self.get().ctx, self.scope}); },
            "``RunContext`` carrying cancel_token, step, thread_id, etc.")
        .def_property_readonly("stream_cb", &stream_callable,
                               "Streaming sink — a callable that takes a GraphEvent, or None when the caller used a "
                               "non-streaming ``run`` / ``run_async`` entry. Emit ``LLM_TOKEN`` events through this "
                               "when non-null.");
}

}  // namespace tovaline::pybind
