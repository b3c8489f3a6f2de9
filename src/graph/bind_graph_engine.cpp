// GraphEngine as Python sees it: compile, run, run_stream, state operations and
// the attachments. Runs and state operations release the interpreter lock
// around the engine call; everything the engine reads is copied first.
#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include "checkpoint/lent_lists.hpp"
#include "graph/bind_engine.hpp"
#include "graph/given_tools.hpp"
#include "graph/synchronous_run.hpp"
#include "module/attributes.hpp"
#include "module/caller_interrupts.hpp"
#include "module/python_lock.hpp"
#include "module/convert.hpp"
#include "module/holders.hpp"
#include "module/run_python_context.hpp"
#include "module/store_calls.hpp"
#include "graph/write_lists.hpp"
#include "module/typed_object.hpp"
#include "module/without_gil.hpp"
#include "tovaline/core/run_host_context.hpp"
#include "tovaline/graph/engine.hpp"
#include "tovaline/graph/node_factory.hpp"
#include "tovaline/graph/thread_history.hpp"
#include "tovaline/model/chat.hpp"
#include "tovaline/store/store.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

using graph::GraphEngine;
using graph::RunConfig;
using graph::RunMetadata;
using graph::RunResult;

namespace {

// A graph definition as Python writes it: a dict shaped as docs/dsl.md says.
using Definition = Typed<py::typing::Dict<py::str, py::object>>;

// Hands one event to the Python callback. A raising callback is reported the
// way the interpreter reports an uncaught exception and the run goes on; a
// KeyboardInterrupt or SystemExit stops the run and reaches run_stream's
// caller (caller_interrupts.hpp).
void stream_event_callback(const GilHeld<py::function>& callback, const graph::GraphEvent& event) {
    // The engine calls the sink while the interpreter lock is released, so the lock is taken here
    // before any Python object is made or called.
    PythonLock gil;
    // Casts a temporary copy of the event, so the Python object owns its own data. The engine's
    // event is only borrowed for the length of this call.
    py::object py_event = py::cast(graph::GraphEvent(event));
    try {
        (*callback)(py_event);
    } catch (py::error_already_set& error) {
        // Anything outside the Exception hierarchy is handed to rethrow_python_failure, which
        // stops the run.
        if (!error.matches(PyExc_Exception)) rethrow_python_failure(error);
        // restore() makes the caught error the interpreter's current error again, so
        // PyErr_GetRaisedException can take it back out. It is then printed with its traceback and
        // its reference dropped, which leaves no error pending for the next Python call.
        error.restore();
        PyObject* raised = PyErr_GetRaisedException();
        PyErr_DisplayException(raised);
        Py_XDECREF(raised);
    }
}


// The engine's threads as the state operations see them, through the store
// installed now; the view lives for one call, the engine longer. Made with the
// interpreter lock: it holds the store, which another thread may replace.
graph::ThreadHistory history_of(const GraphEngine& engine) {
    // Each state method calls this first, before its store call, so the store pointer is read
    // while the lock is still held.
    return graph::ThreadHistory(engine.graph(), engine.checkpoint_store());
}

// A thread's state as get_state gives it: each lent list converted from its
// segments into the "value" of its channel, which holds its place there.
py::object state_to_py(const graph::ThreadState& read) {
    // Each channel named in read.lists must already be a key of the JSON "channels" dict, because
    // its entry is read before "value" is assigned. A "messages" list, for example, replaces
    // state["channels"]["messages"]["value"].
    py::object state = json_to_py(read.state);
    py::object channels = state["channels"];
    for (const auto& [channel, list] : read.lists) channels[py::str(channel)]["value"] = list_to_py(list);
    return state;
}

// Converts a list or tuple of duck-typed writes, one per item and in order: any object with
// .channel and .value attributes is accepted, not only ChannelWrite.
std::vector<graph::ChannelWrite> writes_from(const py::handle& items) {
    std::vector<graph::ChannelWrite> writes;
    // py::len needs a sized object; update_state only calls this with a list or a tuple.
    writes.reserve(py::len(items));
    for (py::handle item : items) {
        const py::object channel = optional_attr(item, "channel");
        // .value is looked up only when .channel exists, so an item lacking either one reaches the
        // same TypeError, which names the item's class.
        const py::object value = channel ? optional_attr(item, "value") : py::object();
        if (!channel || !value) {
            throw py::type_error(
                "update_state: list items must be ChannelWrite (or expose .channel / .value attributes); got " +
                item.attr("__class__").attr("__name__").cast<std::string>());
        }
        graph::ChannelWrite write;
        write.channel = channel.cast<std::string>();
        // writes.size() counts the items converted so far, so it is the current index. A bad value
        // in the third item is reported at "channel_writes[2].value".
        write.value = py_to_json(value, "channel_writes[" + std::to_string(writes.size()) + "].value");
        // mode is optional: when the attribute is absent the write keeps ChannelWrite's default
        // mode. A mode explicitly set to None is refused rather than taken as that default.
        if (const py::object mode = optional_attr(item, "mode")) {
            if (mode.is_none()) throw py::type_error("update_state: a write's mode must be a ChannelWrite.Mode, not None");
            write.mode = mode.cast<graph::ChannelWrite::Mode>();
        }
        writes.push_back(std::move(write));
    }
    return writes;
}

}  // namespace

// Reads the class object that bind_graph_engine stored on the module, so it raises AttributeError
// if called before that binding has run.
GraphEngineClass registered_graph_engine_class(py::module_& m) { return GraphEngineClass(m.attr("GraphEngine")); }

void bind_export_schema(py::module_& m) {
    // The schema is fetched from the factory singleton on every call, not captured once when the
    // module loads.
    m.def(
        "export_schema", []() { return json_to_py(graph::NodeFactory::instance().export_schema()); },
        "Return the engine's topology JSON Schema (Draft 2020-12) as a dict. Drift-proof palette source for external "
        "tooling.");
}

void bind_graph_engine(py::module_& m) {
    // dynamic_attr lets the engine object carry _pycontext, _pystore and _pycheckpointstore. These
    // hold the Python objects the engine was given for as long as the engine itself lives.
    GraphEngineClass cls(
        m, "GraphEngine",
        "Compiled graph runtime. Construct via GraphEngine.compile(), then call run() or run_stream(). Single instance "
        "is safe to share across threads with distinct thread_ids.",
        py::dynamic_attr());

    cls.def_static(
        "compile",
        [](const Definition& definition, const Typed<graph::NodeContext>& ctx,
           const Typed<py::typing::Optional<checkpoint::CheckpointStore>>& store) {
            // Without this check a None ctx would reach the cast below. The message copies the
            // wording of pybind11's own argument errors.
            if (ctx.is_none()) {
                throw py::type_error("compile(): incompatible function arguments: ctx must be a NodeContext, not None");
            }
            // A copy of the record, which is what compile receives. Later assignments to the
            // Python ctx's fields do not reach the compiled graph.
            graph::NodeContext context = ctx.cast<const graph::NodeContext&>();
            // The tools are held in a vector of unique_ptr until compile succeeds. If compile
            // throws, the vector frees them on unwind.
            std::vector<std::unique_ptr<model::Tool>> tools = adopt_python_tools(ctx, context);
            auto checkpoints = share_with_python<checkpoint::CheckpointStore>(store);
            std::shared_ptr<GraphEngine> engine = GraphEngine::compile(py_to_json(definition), context, checkpoints);
            if (!tools.empty()) engine->own_tools(std::move(tools));
            // Both ctx and store are set as attributes on the returned object, even when store is
            // None. This keeps the Python objects alive as long as the engine is.
            Typed<GraphEngine> result(py::cast(engine));
            result.attr("_pycontext") = ctx;
            result.attr("_pycheckpointstore") = store;
            return result;
        },
        py::arg("definition"), py::arg("ctx"), py::arg("store") = py::none(),
        "Compile a graph from a JSON-shaped Python dict.\n\nArgs:\n    definition: JSON graph definition (nodes, edges, "
        "channels).\n    ctx: NodeContext providing the LLM provider, tools, model, system instructions.\n    store: "
        "Optional CheckpointStore for HITL / resume / multi-turn. Same trailing arg as the C++ ``compile(def, ctx, "
        "store)`` 3-param overload — call as ``GraphEngine.compile(definition, ctx, store)`` or leave default and use "
        "``engine.set_checkpoint_store(...)`` afterwards (both shapes equivalent).\n\nRaises ``RuntimeError`` on bad "
        "shape.");

    cls.def("run", &run_synchronously, py::arg("config"), py::arg("metadata") = py::none(),
            "Run the graph synchronously to completion (or interrupt).");
    // Called after run is defined, so the entry it installs is added to a class that already has
    // the synchronous run method.
    install_run_entry(cls);

    cls.def(
        "set_store",
        [](const py::object& self, const py::object& store) {
            // The store is converted before _pystore is assigned. If the conversion raises, both
            // the engine and the attribute keep their old store.
            self.cast<GraphEngine&>().set_store(share_with_python<store::Store>(store));
            self.attr("_pystore") = store;
        },
        py::arg("store"),
        "Install the long-term memory the graph's nodes will see at ``input.ctx.store``. A checkpoint remembers one "
        "conversation; a Store remembers the user across all of them.");
    cls.def("get_store", &GraphEngine::get_store, "The Store installed with set_store(), or None.");

    cls.def(
        "resume",
        [](GraphEngine& self, const std::string& thread_id, py::object resume_value) {
            graph::RunRequest request;
            request.config.thread_id = thread_id;
            // A None answer becomes an empty json value rather than a JSON-converted None. The
            // request's config is left at its defaults except for thread_id, and no metadata is
            // set.
            request.resume = graph::ResumeRequest::latest(resume_value.is_none() ? json() : py_to_json(resume_value));
            // The scope installs the synchronous-run host context for the whole engine call and
            // removes it on return or on an exception.
            const core::RunHostContextScope in_context(context_for_synchronous_run());
            return call_interruptibly(request.config.cancel_token, [&] { return self.run(request); });
        },
        py::arg("thread_id"), py::arg("resume_value") = py::none(),
        "Continue an interrupted run, synchronously.\n\n``resume_value`` is the human's answer. The resumed node reads "
        "it from ``input.ctx.resume_value``; graphs with a ``messages`` channel also receive it as a user turn "
        "there.\n\nBefore this method only ``resume_async`` was bound, so answering an approval prompt needed an asyncio "
        "loop; a plain script can now resume directly.");
    cls.def(
        "resume_from",
        [](GraphEngine& self, RunConfig config, std::string checkpoint_id, py::object resume_value, py::object metadata) {
            // Converted before the request is built, so a value that cannot be converted raises
            // before the config and checkpoint id are moved.
            json value = resume_value.is_none() ? json() : py_to_json(resume_value);
            graph::RunRequest request{.config = std::move(config),
                                      .metadata = run_metadata_from(metadata),
                                      .resume = graph::ResumeRequest::exactly(std::move(checkpoint_id), std::move(value))};
            const core::RunHostContextScope in_context(context_for_synchronous_run());
            return call_interruptibly(request.config.cancel_token, [&] { return self.run(request); });
        },
        py::arg("config"), py::arg("checkpoint_id"), py::arg("resume_value") = py::none(),
        py::arg("metadata") = py::none(), "Resume from exactly checkpoint_id. Never substitutes a newer checkpoint.");

    cls.def(
        "run_stream",
        [](GraphEngine& self, const RunConfig& config, StreamCallback callback) {
            // config is copied into the request, so the caller's RunConfig is not modified by the
            // run.
            graph::RunRequest request{.config = config};
            const core::RunHostContextScope in_context(context_for_synchronous_run());
            // The callback is wrapped while this thread still holds the lock. The sink lambda
            // captures the holder by value, so every copy of the sink shares the one held
            // function.
            auto holder = hold_gil(py::function(std::move(callback)));
            return call_interruptibly(request.config.cancel_token, [&] {
                // The sink is set inside the lambda given to call_interruptibly, which captures
                // request by reference, so the engine receives the same request with its sink
                // attached.
                request.sink = [holder](const graph::GraphEvent& event) { stream_event_callback(holder, event); };
                return self.run(request);
            });
        },
        py::arg("config"), py::arg("callback"),
        "Run the graph and invoke `callback(GraphEvent)` for every event admitted by config.stream_mode. Exceptions "
        "raised from the Python callback are printed to stderr and swallowed; they do not abort the run. A "
        "KeyboardInterrupt or SystemExit from it stops the run and is raised here.");

    cls.def(
        "get_state",
        [](const GraphEngine& self, const std::string& thread_id) {
            const graph::ThreadHistory history = history_of(self);
            // The optional state is converted to Python after the store call returns, because
            // state_to_py builds Python objects.
            auto state = call_store([&] { return history.get_state(thread_id); });
            return Typed<py::typing::Optional<py::typing::Dict<py::str, py::object>>>(state ? state_to_py(*state)
                                                                                            : py::none());
        },
        py::arg("thread_id"),
        "Latest serialized state for thread_id, or None if no checkpoint has been written.\n\nSoft-deprecated since "
        "0.4: prefer ``engine.get_state_view(thread_id)`` from the Python package, which exposes channels as flat "
        "attributes and typed subclasses. This raw-dict accessor stays as the escape hatch for callers that need the "
        "nested ``{'channels': {name: {value, version}}}`` shape verbatim; it will be removed in 1.0 only if the "
        "deprecation is loud enough.");
    cls.def(
        "get_state_history",
        [](const GraphEngine& self, const std::string& thread_id, int limit) {
            // Checked before the store is touched. A limit of 0 is allowed and passed through as
            // it is.
            if (limit < 0) throw py::value_error("get_state_history: limit must be non-negative");
            const graph::ThreadHistory history = history_of(self);
            return call_store([&] { return history.get_state_history(thread_id, limit); });
        },
        py::arg("thread_id"), py::arg("limit") = 100,
        "Checkpoint history for thread_id, newest first. Returns an empty list when no checkpoint store or matching "
        "thread exists.");
    cls.def(
        "update_state",
        [](GraphEngine& self, const std::string& thread_id, py::object channel_writes, const std::string& as_node) {
            graph::ThreadHistory history = history_of(self);
            // The dict test comes first, so dict subclasses take the keyed form. Sets, generators
            // and other iterables fall through to the TypeError.
            if (py::isinstance<py::dict>(channel_writes)) {
                // Every Python value is converted to JSON or to ChannelWrite records before
                // call_store. Inside it only C++ values are read.
                const json values = channel_values_to_json(channel_writes, "channel_writes");
                call_store([&] { history.update_state(thread_id, values, as_node); });
            } else if (py::isinstance<py::list>(channel_writes) || py::isinstance<py::tuple>(channel_writes)) {
                const std::vector<graph::ChannelWrite> writes = writes_from(channel_writes);
                call_store([&] { history.update_state_writes(thread_id, writes, as_node); });
            } else {
                throw py::type_error(
                    "update_state: channel_writes must be a dict {channel_name: value} or a list of ChannelWrite; got " +
                    channel_writes.attr("__class__").attr("__name__").cast<std::string>());
            }
        },
        py::arg("thread_id"), py::arg("channel_writes"), py::arg("as_node") = "",
        "Apply channel writes to the latest checkpoint for thread_id and save a new checkpoint. Useful for injecting "
        "external state from a UI / REPL.\n\n``channel_writes`` accepts two shapes:\n  - ``dict``: ``{channel_name: "
        "value}`` — direct keyed form.\n  - ``list[ChannelWrite]``: ``[ChannelWrite('messages', [...])]``\n    — "
        "applied in order and preserving each write mode.\nOther types raise TypeError so a silent no-op (the "
        "pre-v0.3.2 trap) can't reoccur.");
    cls.def(
        "fork",
        [](GraphEngine& self, const std::string& source_thread_id, const std::string& new_thread_id,
           const std::string& checkpoint_id) {
            graph::ThreadHistory history = history_of(self);
            // An empty checkpoint_id, the default, is passed to fork unchanged, so the engine
            // decides what an empty id selects.
            return call_store([&] { return history.fork(source_thread_id, new_thread_id, checkpoint_id); });
        },
        py::arg("source_thread_id"), py::arg("new_thread_id"), py::arg("checkpoint_id") = "",
            "Copy a checkpoint from source thread to a new thread, enabling branching execution paths.");

    // Adds the tuning methods to this class. It is the same class object that
    // registered_graph_engine_class later fetches from the module.
    bind_engine_tuning(cls);

    cls.def(
        "set_checkpoint_store",
        [](const py::object& self, const py::object& store) {
            // The store is converted before the attribute is replaced. Assigning
            // _pycheckpointstore drops the Python object that compile or an earlier call stored
            // there.
            self.cast<GraphEngine&>().set_checkpoint_store(share_with_python<checkpoint::CheckpointStore>(store));
            self.attr("_pycheckpointstore") = store;
        },
        py::arg("store"),
        "Wire a CheckpointStore instance into the engine. Required before update_state() / fork(); without it those "
        "methods raise. Pass an InMemoryCheckpointStore() for ephemeral in-process state. Must be called before any "
        "run().");

    bind_awaitable_runs(cls);

    // Read-only property that calls get_graph_name() on every access.
    cls.def_property_readonly("name", [](const GraphEngine& self) { return self.get_graph_name(); });
}

}  // namespace tovaline::pybind
