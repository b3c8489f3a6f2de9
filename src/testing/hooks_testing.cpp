// Test hooks for the Python hook runtime: fires an event the way an engine
// thread does and reads the runtime's journal.
#include <pybind11/pybind11.h>

#include <exception>
#include <thread>

#include "module/convert.hpp"
#include "tovaline/hooks/hook_runtime.hpp"

namespace py = pybind11;
using namespace tovaline;
using namespace tovaline::pybind;

void bind_hooks_testing(py::module_& m) {
    // Fires `phase` with an event of `event_type` and `data` on a thread that
    // never ran Python code, while the caller waits without the lock; raises
    // what the firing raised (HookBoundaryBlocked).
    m.def("fire_hook_on_foreign_thread", [](std::shared_ptr<hooks::HookRuntime> runtime, hooks::HookPhase phase,
                                            std::string event_type, py::handle data) {
        hooks::RuntimeEvent event{std::move(event_type), "scope", "run", py_to_json(data)};
        std::exception_ptr failure;
        {
            py::gil_scoped_release release;
            std::thread([&] {
                try {
                    runtime->fire_here(phase, std::move(event), model::ToolExecutionContext{});
                } catch (...) {
                    failure = std::current_exception();
                }
            }).join();
        }
        if (failure) std::rethrow_exception(failure);
    });
    m.def("hook_journal", [](std::shared_ptr<hooks::HookRuntime> runtime) {
        auto journal = std::dynamic_pointer_cast<hooks::InMemoryHookJournal>(runtime->runner().journal());
        py::list entries;
        for (const auto& entry : journal->entries()) {
            const auto& receipt = entry.receipt.data();
            py::dict item;
            item["definition_id"] = entry.definition_id;
            item["event_type"] = entry.event_type;
            item["attempt"] = receipt.attempt;
            item["status"] = static_cast<int>(receipt.status);
            item["succeeded"] = receipt.succeeded;
            item["message"] = receipt.message;
            item["error"] = receipt.error;
            item["invocation_id"] = receipt.invocation_id;
            item["receipt_id"] = entry.receipt.id();
            item["late"] = entry.late;
            item["blocked"] = entry.blocked;
            entries.append(item);
        }
        return entries;
    });
}
