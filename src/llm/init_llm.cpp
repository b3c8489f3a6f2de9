// Chat records, providers and tools.
#include <pybind11/pybind11.h>

#include "llm/bindings.hpp"
#include "module/initialisers.hpp"
#include "tovaline/llm/blocking_calls.hpp"

namespace py = pybind11;

namespace tovaline::pybind {
namespace {

// The pool that runs blocking provider and tool calls for asynchronous callers
// may be running Python providers: stop it while the interpreter still exists.
void stop_blocking_calls_at_exit() {
    py::module_::import("atexit").attr("register")(py::cpp_function([] {
        py::gil_scoped_release release;  // a running call may need the lock to finish
        llm::stop_blocking_calls();
    }));
}

}  // namespace

void init_llm(py::module_& m) {
    bind_chat_records(m);
    bind_providers(m);
    bind_callback_thread_provider(m);
    bind_tool(m);
    bind_rate_limited_provider(m);
    bind_http_providers(m);
    stop_blocking_calls_at_exit();
}

}  // namespace tovaline::pybind
