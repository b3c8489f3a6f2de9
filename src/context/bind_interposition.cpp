// ControlledProvider, RuntimeInterpositionController and StrictRuntimeProfile.
// Every provider turn runs without the interpreter lock: the engine calls the
// provider on its blocking pool, and a Python provider, store, hook or chunk
// callback takes the lock on whatever thread it runs.
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "context/bindings.hpp"
#include "context/completion_requests.hpp"
#include "module/holders.hpp"
#include "module/list_views.hpp"
#include "module/without_gil.hpp"
#include "tovaline/context/controlled_provider.hpp"
#include "tovaline/context/interposition_controller.hpp"
#include "tovaline/context/strict_runtime_profile.hpp"

namespace py = pybind11;

namespace tovaline::pybind {
namespace {

using context::ContextEpoch;
using context::ControlledProvider;
using context::RuntimeInterpositionController;
using context::StrictRuntimeProfile;

// A chunk sink calling `on_chunk` (None: none). The callable is held by a
// shared owner that the engine may copy and drop on any thread; each call takes
// the lock and hands the chunk over as one str.
model::ChunkCallback chunk_callback(const py::object& on_chunk) {
    // For None the callback is returned empty, so no Python function is ever called with chunks.
    if (on_chunk.is_none()) return {};
    // The check runs here, while the lock is held, so a non-callable fails at once with TypeError
    // instead of later on an engine thread.
    if (!PyCallable_Check(on_chunk.ptr())) {
        throw py::type_error("Object of type '" + std::string(Py_TYPE(on_chunk.ptr())->tp_name) +
                             "' is not an instance of 'function'");
    }
    // The lambda captures the holder by value, so every copy of the callback shares the one Python
    // function.
    auto callable = hold_gil(py::reinterpret_borrow<py::function>(on_chunk));
    return [callable](const std::string& chunk) {
        // The engine calls this from threads that may not hold the lock, so the lock is taken
        // before building the str and calling.
        PythonLock gil;
        (*callable)(py::str(chunk));
    };
}

// Runs the turn without the lock; the callback's own copy is dropped once the lock is back.
model::ChatCompletion invoke_controller(const RuntimeInterpositionController& controller,
                                        const model::CompletionParams& params, model::ChunkCallback on_chunk) {
    // The request is built from params while the lock is still held, and only that request moves
    // into the unlocked call.
    model::CompletionParams request = attached(params);
    return call_without_gil([&] { return controller.invoke(std::move(request), on_chunk); });
}

void bind_controlled_provider(py::module_& m) {
    // The unique_ptr holder means each ControlledProvider is owned by its Python object alone and
    // can't be shared as a shared_ptr.
    py::class_<ControlledProvider, std::unique_ptr<ControlledProvider>> cls(m, "ControlledProvider");
    // keep_alive<1, 2> and <1, 3> keep the provider and receipt store Python objects alive as long
    // as this object; a Python receipt store's trampoline holds no reference to its own Python
    // object.
    cls.def(py::init<std::shared_ptr<model::Provider>, std::shared_ptr<context::ProviderDispatchReceiptStore>,
                     std::string>(),
            py::arg("provider"), py::arg("receipts"), py::arg("provider_binding_identity"), py::keep_alive<1, 2>(),
            py::keep_alive<1, 3>());
    cls.def(
        "dispatch",
        [](const ControlledProvider& self, std::string dispatch_id, const context::ContextAssemblyReceipt& assembly,
           const model::CompletionParams& params, bool stream, const py::object& on_chunk) {
            // The stream flag, a copy of params and the checked callback are packed while the lock
            // is held.
            context::CompletionRequest request =
                make_completion_request(model::CompletionParams(attached(params)), stream, chunk_callback(on_chunk));
            // Only the dispatch itself runs without the lock; dispatch_id and the request move
            // into it.
            return call_without_gil([&] { return self.dispatch(std::move(dispatch_id), assembly, std::move(request)); });
        },
        py::arg("dispatch_id"), py::arg("assembly"), py::arg("params"), py::arg("stream") = false,
        py::arg("on_chunk") = py::none());
}

void bind_interposition_controller(py::module_& m) {
    // The shared_ptr holder lets one controller be handed to GraphEngine.set_runtime_interposition
    // and returned from StrictRuntimeProfile.interposition.
    py::class_<RuntimeInterpositionController, std::shared_ptr<RuntimeInterpositionController>> cls(
        m, "RuntimeInterpositionController");
    // max_input_tokens defaults to 0 and the skill ids to an empty list; the keep_alive ties cover
    // arguments 2 to 4: the provider and both stores.
    cls.def(py::init<std::shared_ptr<model::Provider>, std::shared_ptr<context::ContextStore>,
                     std::shared_ptr<context::ProviderDispatchReceiptStore>, std::string, std::uint64_t,
                     std::vector<std::string>>(),
            py::arg("provider"), py::arg("context_store"), py::arg("dispatch_store"),
            py::arg("provider_binding_identity"), py::arg("max_input_tokens") = 0,
            py::arg("static_required_skill_artifact_ids") = std::vector<std::string>{}, py::keep_alive<1, 2>(),
            py::keep_alive<1, 3>(), py::keep_alive<1, 4>());
    // activate, clear and active bind straight to the controller, which keeps that state itself.
    cls.def("activate", &RuntimeInterpositionController::activate);
    cls.def("clear", &RuntimeInterpositionController::clear);
    cls.def_property_readonly("active", &RuntimeInterpositionController::active);
    cls.def(
        "set_hook_runtime",
        [](RuntimeInterpositionController& self, std::shared_ptr<hooks::HookRuntime> runtime) {
            self.set_hook_runtime(std::move(runtime));
        },
        py::arg("runtime"), py::keep_alive<1, 2>());
    cls.def(
        "invoke",
        [](const RuntimeInterpositionController& self, const model::CompletionParams& params, const py::object& on_chunk) {
            // The callback is checked and wrapped before invoke_controller releases the lock.
            return invoke_controller(self, params, chunk_callback(on_chunk));
        },
        py::arg("params"), py::arg("on_chunk") = py::none());
}

void bind_strict_runtime_profile(py::module_& m) {
    py::class_<StrictRuntimeProfile, std::shared_ptr<StrictRuntimeProfile>> cls(m, "StrictRuntimeProfile");
    // Both stores must be Durable types, so pybind11 raises TypeError if an InMemoryContextStore
    // or InMemoryProviderDispatchReceiptStore is passed.
    cls.def(py::init([](std::shared_ptr<model::Provider> provider, std::shared_ptr<context::DurableContextStore> context_store,
                        std::shared_ptr<context::DurableProviderDispatchReceiptStore> dispatch_store,
                        std::shared_ptr<hooks::HookRuntime> hook_runtime, std::string provider_binding_identity,
                        std::uint64_t max_input_tokens, std::vector<std::string> required_context_artifact_ids,
                        std::vector<std::string> required_skill_artifact_ids) {
                // The values go into the config by aggregate order; the two id vectors share a
                // type, so swapping them here would compile and silently exchange their roles.
                return std::make_shared<StrictRuntimeProfile>(context::StrictRuntimeProfileConfig{
                    std::move(provider), std::move(context_store), std::move(dispatch_store), std::move(hook_runtime),
                    std::move(provider_binding_identity), max_input_tokens, std::move(required_context_artifact_ids),
                    std::move(required_skill_artifact_ids)});
            }),
            py::arg("provider"), py::arg("context_store"), py::arg("dispatch_store"), py::arg("hook_runtime"),
            py::arg("provider_binding_identity"), py::arg("max_input_tokens"),
            py::arg("required_context_artifact_ids") = std::vector<std::string>{},
            py::arg("required_skill_artifact_ids") = std::vector<std::string>{}, py::keep_alive<1, 2>(),
            py::keep_alive<1, 3>(), py::keep_alive<1, 4>(), py::keep_alive<1, 5>());
    cls.def("activate", &StrictRuntimeProfile::activate);
    cls.def("clear", &StrictRuntimeProfile::clear);
    cls.def_property_readonly("active", &StrictRuntimeProfile::active);
    // keep_alive<2, 1> runs the other way from the constructor's ties: the engine argument keeps
    // this profile alive.
    cls.def("attach", &StrictRuntimeProfile::attach, py::arg("engine"), py::keep_alive<2, 1>());
    cls.def(
        "invoke",
        [](const StrictRuntimeProfile& self, const model::CompletionParams& params) {
            // The controller is fetched on each call, and this shared_ptr keeps it alive through
            // the unlocked turn.
            const std::shared_ptr<RuntimeInterpositionController> controller = self.interposition();
            // An empty callback is passed, so a profile invoke never streams chunks to Python.
            return invoke_controller(*controller, params, {});
        },
        py::arg("params"), "Invoke through this profile's strict context, Hook, and receipt boundary.");
    // The controller shares the profile's provider and stores, whose Python
    // objects the profile keeps alive: so its wrapper keeps the profile.
    cls.def_property_readonly("interposition",
                              py::cpp_function(&StrictRuntimeProfile::interposition, py::keep_alive<0, 1>()));
    // These three return the profile's own hook runtime and stores rather than new ones.
    cls.def_property_readonly("hooks", &StrictRuntimeProfile::hooks);
    cls.def_property_readonly("context_store", &StrictRuntimeProfile::context_store);
    cls.def_property_readonly("dispatch_store", &StrictRuntimeProfile::dispatch_store);
}

}  // namespace

// RuntimeInterpositionController is registered before StrictRuntimeProfile, whose interposition
// property returns it.
void bind_interposition(py::module_& m) {
    bind_controlled_provider(m);
    bind_interposition_controller(m);
    bind_strict_runtime_profile(m);
}

}  // namespace tovaline::pybind
