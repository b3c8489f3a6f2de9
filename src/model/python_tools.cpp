#include "model/python_tools.hpp"

#include <string>
#include <utility>

#include "module/caller_interrupts.hpp"
#include "module/attributes.hpp"
#include "module/python_lock.hpp"
#include "module/convert.hpp"
#include "module/explained_errors.hpp"
#include "module/imports.hpp"
#include "module/overrides.hpp"
#include "module/thread_parking.hpp"
#include "tovaline/core/cancel_token.hpp"
#include "tovaline/core/cancelled_exception.hpp"
#include "tovaline/core/message_text.hpp"
#include "tovaline/core/run_host_context.hpp"
#include "tovaline/core/runtime.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

namespace {

// How an error names a Python tool: by its get_name(), or by its class when
// that fails too. Needs the interpreter lock.
std::string tool_label(const py::object& tool) {
    try {
        return "tool " + core::quote(tool.attr("get_name")().cast<std::string>());
    } catch (py::error_already_set&) {
    } catch (py::cast_error&) {
    }
    return "tool of class " + type_name_of(tool);
}

// A tool's result is text for the model: a str, or bytes taken byte for byte.
// Anything else (a dict that looks like JSON included) is the cast error, named
// with the tool that returned it.
std::string call_execute(const py::object& tool, const json& arguments) {
    PythonLock gil;
    const py::object result =
        calling_python([&] { return call_or_park(py::object(tool.attr("execute")), json_to_py(arguments)); });
    if (!py::isinstance<py::str>(result) && !py::isinstance<py::bytes>(result) && !PyByteArray_Check(result.ptr()))
        throw_wrong_return(result, tool_label(tool) + " execute()",
                           "a str: return the text the model reads (json.dumps(result) for structured data)");
    return result.cast<std::string>();
}

// Whether `item` is a tovaline_engine.AsyncTool; any failure to tell reads as no.
bool is_async_tool(const py::handle& item) {
    try {
        return py::isinstance(item, tovaline_package().attr("AsyncTool"));
    } catch (py::error_already_set&) {
        return false;
    }
}

}  // namespace

PyToolOwner::PyToolOwner(py::object tool, bool offload) : tool_(hold_py(std::move(tool))), offload_(offload) {}

model::ChatTool PyToolOwner::get_definition() const {
    PythonLock gil;
    return take_record<model::ChatTool>(tool_->attr("get_definition")(), "tool get_definition()");
}

std::string PyToolOwner::execute(const json& arguments) { return call_execute(*tool_, arguments); }

std::string PyToolOwner::get_name() const {
    PythonLock gil;
    return tool_->attr("get_name")().cast<std::string>();
}

asio::awaitable<std::string> PyToolOwner::execute_async(const json& arguments) {
    if (!offload_) co_return execute(arguments);
    core::BlockingPool& pool = core::Runtime::instance().tools();
    // Named, not a temporary of the co_await expression: the frame owns the copy.
    auto work = core::with_run_host_context([this, args = arguments] { return call_execute(*tool_, args); });
    std::string result = co_await core::run_blocking<std::string>(pool, std::move(work));
    co_return result;
}

asio::awaitable<std::string> SharedToolRef::execute_with_context(const json& arguments, model::ToolExecutionContext context) {
    if (auto* contextual = dynamic_cast<model::ContextualAsyncTool*>(inner_.get())) {
        co_return co_await contextual->execute_with_context(arguments, std::move(context));
    }
    const std::shared_ptr<core::CancelToken> token = context.cancel_token;
    if (token && token->is_cancelled()) {
        throw core::CancelledException(std::string(core::RUN_CANCELLED_PREFIX) + "before tool execution", token->reason());
    }
    std::string result = co_await inner_->execute_async(arguments);
    if (token && token->is_cancelled()) {
        throw core::CancelledException(std::string(core::RUN_CANCELLED_PREFIX) + "after tool execution", token->reason());
    }
    co_return result;
}

std::unique_ptr<model::Tool> adopt_tool(const py::handle& item) {
    if (py::isinstance<model::Tool>(item)) {
        return std::make_unique<SharedToolRef>(item.cast<std::shared_ptr<model::Tool>>());
    }
    return std::make_unique<PyToolOwner>(py::reinterpret_borrow<py::object>(item), is_async_tool(item));
}

}  // namespace tovaline::pybind
