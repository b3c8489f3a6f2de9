// Test hooks for the tool adapters and the tool thread pool: drives them the way
// an engine thread does, without a compiled graph.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "graph/given_tools.hpp"
#include "model/python_tools.hpp"
#include "module/attributes.hpp"
#include "module/convert.hpp"
#include "module/exit_handlers.hpp"
#include "tovaline/core/cancel_token.hpp"
#include "tovaline/core/runtime.hpp"

namespace py = pybind11;
using namespace tovaline;
using namespace tovaline::pybind;

namespace {

// Runs `work` (an awaitable factory) to completion on a new thread with its own
// context, as an engine run does, while the caller waits without the lock.
// Returns what it returned and the thread's identity (as threading.get_ident()).
template <class Work>
std::pair<std::string, std::uint64_t> run_on_engine_thread(Work work) {
    std::string result;
    std::exception_ptr failure;
    std::uint64_t ident = 0;
    {
        py::gil_scoped_release release;
        std::thread([&] {
            ident = static_cast<std::uint64_t>(pthread_self());
            asio::io_context io;
            asio::co_spawn(io, work(), [&](std::exception_ptr error, std::string value) {
                failure = error;
                result = std::move(value);
            });
            io.run();
        }).join();
    }
    if (failure) std::rethrow_exception(failure);
    return {result, ident};
}

// An engine tool that counts its calls; `on_run` runs inside execute().
class CountingTool : public model::Tool {
public:
    std::atomic<int> calls{0};
    std::function<void()> on_run;

    model::ChatTool get_definition() const override { return model::ChatTool{"count", "counts its calls", json::object()}; }
    std::string execute(const json& arguments) override {
        ++calls;
        if (on_run) on_run();
        return "ran with " + arguments.dump();
    }
    std::string get_name() const override { return "count"; }
    asio::awaitable<std::string> execute_async(const json& arguments) override { co_return execute(arguments); }
};

// One that also takes the run's context, and reports what it was given.
class ContextTool final : public CountingTool, public model::ContextualAsyncTool {
public:
    asio::awaitable<std::string> execute_with_context(const json& arguments, model::ToolExecutionContext context) override {
        ++calls;
        co_return "context for " + context.tool_name + " with " + arguments.dump();
    }
};

}  // namespace

void bind_agents_testing(py::module_& m) {
    // This module has its own copy of the runtime: it is stopped at exit like the real one.
    stop_at_interpreter_exit([] { core::Runtime::instance().stop(); });

    // An engine tool ("count") as Python holds engine tools: a bound Tool.
    m.def("make_counting_tool", []() -> std::shared_ptr<model::Tool> { return std::make_shared<CountingTool>(); });

    m.def("tool_thread_count", [](std::optional<std::string> setting) {
        return core::tool_thread_count(setting ? setting->c_str() : nullptr);
    });
    m.def("tool_thread_pool_size", [] { return core::Runtime::instance().tool_threads(); });

    // (result, engine thread ident) of PyToolOwner::execute_async on an engine thread.
    m.def("run_python_tool", [](py::object tool, py::handle args, bool offload) {
        auto owner = std::make_shared<PyToolOwner>(std::move(tool), offload);
        const json arguments = py_to_json(args);
        return run_on_engine_thread([&] { return owner->execute_async(arguments); });
    });
    m.def("python_tool_definition", [](py::object tool) { return PyToolOwner(std::move(tool), false).get_definition(); });
    m.def("python_tool_name", [](py::object tool) { return PyToolOwner(std::move(tool), false).get_name(); });
    m.def("python_tool_execute", [](py::object tool, py::handle args) {
        PyToolOwner owner(std::move(tool), false);
        const json arguments = py_to_json(args);
        py::gil_scoped_release release;  // as an engine thread calls it
        return owner.execute(arguments);
    });

    // What GraphEngine.compile would hand the engine for `ctx`: per tool
    // ("shared" | "python", offloaded), or None when ctx has no tools of its own; and
    // how many tools the compiled context then lists.
    m.def("adopt_python_tools", [](py::handle ctx) {
        graph::NodeContext context = ctx.cast<const graph::NodeContext&>();
        const bool has = optional_attr(ctx, kPythonToolsAttribute) || optional_attr(ctx, kGivenToolsAttribute);
        auto owned = adopt_python_tools(ctx, context);
        py::list kinds;
        for (const auto& tool : owned) {
            auto* python = dynamic_cast<PyToolOwner*>(tool.get());
            kinds.append(py::make_tuple(python ? "python" : "shared", python && python->offloaded()));
        }
        return py::make_tuple(has ? py::object(kinds) : py::object(py::none()), context.tools.size());
    });

    // SharedToolRef::execute_with_context over a counting engine tool.
    // inner: "plain" | "contextual"; token: "none" | "live" | "cancelled" | "cancel_during".
    // Returns (result or the error text, calls of the inner tool).
    m.def("shared_tool_ref_call", [](const std::string& inner, const std::string& token, bool with_context) {
        std::shared_ptr<CountingTool> tool =
            inner == "contextual" ? std::make_shared<ContextTool>() : std::make_shared<CountingTool>();
        model::ToolExecutionContext context;
        context.tool_name = "count";
        if (token != "none") context.cancel_token = std::make_shared<core::CancelToken>();
        if (token == "cancelled") context.cancel_token->cancel();
        if (token == "cancel_during") tool->on_run = [t = context.cancel_token] { t->cancel(); };
        auto ref = std::make_shared<SharedToolRef>(tool);
        const json arguments{{"q", 1}};
        std::string outcome;
        try {
            outcome = run_on_engine_thread([&] {
                return with_context ? ref->execute_with_context(arguments, context) : ref->execute_async(arguments);
            }).first;
        } catch (const std::exception& e) {
            outcome = std::string("error: ") + e.what();
        }
        return py::make_tuple(outcome, tool->calls.load());
    });
}
