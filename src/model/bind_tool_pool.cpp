#include "model/bind_tool_pool.hpp"

#include "model/tool_pool.hpp"
#include "module/exit_handlers.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

void bind_tool_pool(py::module_&) {
    // Offloaded Python tools run on the pool: its threads must be gone while the
    // interpreter still exists, or one of them could enter a finalised interpreter.
    stop_at_interpreter_exit(&stop_tool_thread_pool);
}

}  // namespace tovaline::pybind
