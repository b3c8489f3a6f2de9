// Chat records and their list classes, providers and tools.
#include <pybind11/pybind11.h>

#include "model/bindings.hpp"
#include "module/initialisers.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

void init_model(py::module_& m) {
    bind_chat_lists(m);
    bind_chat_records(m);
    bind_providers(m);
    bind_callback_thread_provider(m);
    bind_tool(m);
    bind_rate_limited_provider(m);
}

}  // namespace tovaline::pybind
