// create_hook_runtime: an engine hook runtime whose every target is a Python
// callable, looked up afresh by target id in the host's dictionary at each
// attempt and called on the engine thread that fires the hook.
#include <pybind11/stl.h>

#include <asio/awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hooks/bindings.hpp"
#include "module/caller_interrupts.hpp"
#include "module/convert.hpp"
#include "module/errors.hpp"
#include "module/holders.hpp"
#include "module/imports.hpp"
#include "module/python_lock.hpp"
#include "module/thread_parking.hpp"
#include "tovaline/hooks/errors.hpp"
#include "tovaline/hooks/hook_runtime.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

namespace {

using hooks::HookDefinition;
using hooks::HookTargetContract;
using hooks::ToolEffectClass;

// Stands for one target id in the registry's contracts. Attempts never go
// through it: the runner calls the Python callable directly.
class PythonHookTarget final : public model::Tool {
public:
    explicit PythonHookTarget(std::string target_id) : target_id_(std::move(target_id)) {}

    model::ChatTool get_definition() const override {
        return model::ChatTool{target_id_, "Python lifecycle Hook target", json{{"type", "object"}}};
    }
    std::string execute(const json&) override {
        throw std::logic_error("Python Hook targets execute only through HookExecutionBackend");
    }
    std::string get_name() const override { return target_id_; }

private:
    std::string target_id_;
};

// Everything one Python runtime is made of. Declaration order is destruction
// order reversed: the engine runtime (whose contracts point at the targets)
// goes before the targets.
struct PythonHookRuntimeOwner {
    std::vector<std::unique_ptr<PythonHookTarget>> targets;
    std::shared_ptr<hooks::HookRuntime> runtime;
};

using Contracts = std::map<std::string, HookTargetContract, std::less<>>;
using Callbacks = GilHeld<py::dict>;

// An async callback's body runs only when awaited, and nothing awaits it here:
// its coroutine is closed and the attempt fails, so that a policy written as
// `async def` cannot let every call pass unseen. Needs the interpreter lock.
void refuse_awaitable(const py::object& result) {
    if (!py::hasattr(result, "__await__")) return;
    if (py::hasattr(result, "close")) result.attr("close")();
    PyErr_SetString(PyExc_TypeError,
                    "the Hook callback returned an awaitable, which is never awaited: hook callbacks must be plain "
                    "functions, not async");
    throw py::error_already_set();
}

asio::awaitable<hooks::HookExecutionAttempt> python_hook_execute(Callbacks callbacks, const hooks::HookInvocation& invocation,
                                                                 const hooks::RuntimeEvent& event, std::uint32_t attempt,
                                                                 model::ToolExecutionContext /*kept for the attempt*/) {
    hooks::HookAttemptStatus status = hooks::HookAttemptStatus::Succeeded;
    std::string error;
    std::exception_ptr raised;  // handed to the engine: the caller of a blocked run sees it as the cause
    {
        PythonLock gil;
        try {
            py::object callback = (*callbacks)[py::str(invocation.target_id)];
            py::object data = json_to_py(event.data);
            py::str type(event.type);
            py::object input = json_to_py(invocation.input);
            refuse_awaitable(call_or_park(callback, input, type, data));
        } catch (py::error_already_set& failure) {
            if (!failure.matches(PyExc_Exception)) rethrow_python_failure(failure);
            status = hooks::HookAttemptStatus::Failed;
            error = failure.what();
            raised = std::make_exception_ptr(failure);
        }
    }
    hooks::HookExecutionReceiptData receipt;
    receipt.invocation_id = invocation.invocation_id;
    receipt.attempt = attempt;
    receipt.status = status;
    receipt.idempotency_key = invocation.invocation_id;
    receipt.target_reached = true;
    receipt.succeeded = status == hooks::HookAttemptStatus::Succeeded;
    receipt.message = receipt.succeeded ? std::string("python hook completed") : error;
    receipt.error = std::move(error);
    co_return hooks::HookExecutionAttempt{hooks::HookExecutionReceipt::create(std::move(receipt)), std::move(raised)};
}

std::shared_ptr<hooks::HookRuntime> make_python_hook_runtime(std::vector<HookDefinition> definitions, py::dict callbacks,
                                                             std::uint64_t timeout_ms) {
    if (timeout_ms == 0) throw py::value_error("Hook timeout_ms must be positive");
    auto owner = std::make_shared<PythonHookRuntimeOwner>();
    auto contracts = std::make_shared<Contracts>();
    std::map<std::string, std::set<std::string>> capabilities;
    std::map<std::string, ToolEffectClass> effects;
    for (const auto& definition : definitions) {
        const auto& data = definition.data();
        if (!callbacks.contains(py::str(data.target_id))) {
            throw py::value_error("Missing Python Hook callback for target: " + data.target_id);
        }
        capabilities[data.target_id].insert(data.required_capabilities.begin(), data.required_capabilities.end());
        auto& effect = effects.try_emplace(data.target_id, ToolEffectClass::Unknown).first->second;
        if (data.effect > effect) effect = data.effect;
    }
    for (const auto& [target_id, names] : capabilities) {
        owner->targets.push_back(std::make_unique<PythonHookTarget>(target_id));
        (*contracts)[target_id] = HookTargetContract{owner->targets.back().get(), names, effects[target_id]};
    }
    hooks::HookTargetResolver resolver = [contracts](std::string_view target_id) -> std::optional<HookTargetContract> {
        auto found = contracts->find(target_id);
        if (found == contracts->end()) return std::nullopt;
        return found->second;
    };
    auto registry = std::make_shared<hooks::HookRegistry>(std::move(resolver), std::set<std::string>{});
    for (auto& definition : definitions) registry->admit(std::move(definition));

    Callbacks held = hold_gil(std::move(callbacks));
    hooks::HookExecute execute = [held](const hooks::HookInvocation& invocation, const hooks::RuntimeEvent& event,
                                        std::uint32_t attempt, model::ToolExecutionContext context) {
        return python_hook_execute(held, invocation, event, attempt, std::move(context));
    };
    auto journal = std::make_shared<hooks::InMemoryHookJournal>();
    auto runner = std::make_shared<hooks::MandatoryHookRunner>(journal, std::move(registry), std::move(execute),
                                                                "hook-backend-runner");
    // The engine counts milliseconds in 64 signed bits: larger values mean "no practical limit".
    const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
    const std::chrono::milliseconds timeout(static_cast<std::chrono::milliseconds::rep>(std::min(timeout_ms, limit)));
    owner->runtime = std::make_shared<hooks::HookRuntime>(std::move(runner), timeout);
    return std::shared_ptr<hooks::HookRuntime>(owner, owner->runtime.get());
}

// A blocked boundary that carries its target's failure (a hook callback's own
// exception) is raised with that exception as its cause; any other passes on
// to the class's own translator. Runs with the interpreter lock held.
void translate_blocked_boundary_with_cause(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const hooks::HookBoundaryBlocked& blocked) {
        const auto* nested = dynamic_cast<const std::nested_exception*>(&blocked);
        if (nested == nullptr || !nested->nested_ptr()) throw;
        try {
            const py::object cause = exception_ptr_to_py(nested->nested_ptr());
            raise_caused_by(extension_module().attr("HookBoundaryBlocked"), blocked.what(), cause);
        } catch (py::error_already_set& python_failure) {
            python_failure.restore();
        }
    }
}

}  // namespace

void bind_hook_runtime(py::module_& m) {
    py::class_<hooks::HookRuntime, std::shared_ptr<hooks::HookRuntime>>(m, "HookRuntime");
    py::register_exception<hooks::HookBoundaryBlocked>(m, "HookBoundaryBlocked", PyExc_Exception);
    py::register_exception_translator(&translate_blocked_boundary_with_cause);
    m.def("create_hook_runtime", &make_python_hook_runtime, py::arg("definitions"), py::arg("callbacks"),
          py::arg("timeout_ms") = 30000, "Create a mandatory lifecycle Hook runtime backed by Python callbacks.");
}

}  // namespace tovaline::pybind
