// CancelToken: the cooperative cancellation handle of one run.
#include <memory>

#include "core/bindings.hpp"
#include "tovaline/core/cancel_token.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

using core::CancelToken;

// The token uses a shared_ptr holder, so the object Python creates can be the same token a
// RunConfig carries as its cancel_token.
void bind_cancel_token(py::module_& m) {
    // is_cancelled is bound straight to the member. cancel goes through a lambda that takes the
    // token by reference and returns nothing to Python.
    py::class_<core::CancelToken, std::shared_ptr<core::CancelToken>>(
        m, "CancelToken",
        "Cooperative cancel handle for an in-flight run. Callers may attach one to ``RunConfig.cancel_token``; "
        "nodes read ``input.ctx.cancel_token`` to poll ``is_cancelled()`` in their own loops. Provider, MCP, A2A "
        "and artifact calls a node makes stop with its run by themselves.")
        .def(py::init<>())
        .def("is_cancelled", &core::CancelToken::is_cancelled, "Lock-free polling read of the cancel flag.")
        .def(
            "cancel", [](CancelToken& token) { token.cancel(); }, "Request cancellation. Thread-safe, idempotent.");
}

}  // namespace tovaline::pybind
