// ArtifactProvider: providers that another component supplies, run
// synchronously from Python. Python can neither construct one nor stand in for one.
#include <pybind11/pybind11.h>

#include <memory>
#include <utility>

#include "artifact/bindings.hpp"
#include "module/engine_calls.hpp"
#include "module/without_gil.hpp"
#include "tovaline/artifact/artifact_provider.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

using artifact::ArtifactOperation;
using artifact::ArtifactProvider;
using artifact::ArtifactRequest;

void bind_artifact_provider(py::module_& m) {
    py::class_<ArtifactProvider, std::shared_ptr<ArtifactProvider>>(
        m, "ArtifactProvider",
        "Async-native C++ artifact-provider interface. Concrete provider adapters own transport; this binding exposes "
        "their synchronous bridge when supplied by another Tovaline component.")
        .def("get_name", &ArtifactProvider::get_name)
        .def(
            "execute",
            [](ArtifactProvider& self, const ArtifactRequest& request) {
                // Copied with the lock held: another thread may change the Python
                // request meanwhile, but only the shared token reaches the call.
                ArtifactRequest copy = request;
                // Made from a node, the request stops with its run too; any
                // request ends when the interpreter exits.
                copy.cancel_token = call_cancel_token(std::move(copy.cancel_token));
                return call_without_gil([&self, &copy]() -> ArtifactOperation {
                    // The request (and with it the call's share of the token) is
                    // dropped here, still without the lock.
                    return self.execute(std::move(copy), {});
                });
            },
            py::arg("request"));
}

}  // namespace tovaline::pybind
