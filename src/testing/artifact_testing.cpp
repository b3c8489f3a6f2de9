// Test-only artifact providers: no component of the module supplies one, so
// the tests get the engine's test providers from here, through the type
// registry that this module shares with _tovaline (they are ArtifactProvider
// objects there).
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>

#include "artifact/test_providers.hpp"

namespace py = pybind11;
using namespace tovaline::artifact;
using namespace tovaline::artifact::testing;

void bind_artifact_testing(py::module_& m) {
    py::module_::import("tovaline_engine._tovaline");  // ArtifactProvider must be registered first

    py::class_<EchoProvider, ArtifactProvider, std::shared_ptr<EchoProvider>>(m, "EchoArtifactProvider")
        .def(py::init<>())
        .def_property_readonly("calls", [](const EchoProvider& self) { return self.calls.load(); });

    py::class_<StreamingProvider, ArtifactProvider, std::shared_ptr<StreamingProvider>>(m, "StreamingArtifactProvider")
        .def(py::init<std::uint64_t>(), py::arg("events"))
        .def_property_readonly("emitted", [](const StreamingProvider& self) { return self.emitted.load(); });

    py::class_<JobProvider, ArtifactProvider, std::shared_ptr<JobProvider>>(m, "JobArtifactProvider")
        .def(py::init<std::uint32_t>(), py::arg("polls_to_finish"))
        .def_property_readonly("polls", [](const JobProvider& self) { return self.polls.load(); })
        .def_property_readonly("cancels", [](const JobProvider& self) { return self.cancels.load(); })
        .def(
            "wait_until_started", [](JobProvider& self) { return self.started.wait_until_entered(1); },
            py::call_guard<py::gil_scoped_release>());

    py::class_<GateProvider, ArtifactProvider, std::shared_ptr<GateProvider>>(m, "GateArtifactProvider")
        .def(py::init<>())
        .def(
            "wait_until_entered", [](GateProvider& self, int calls) { return self.entered.wait_until_entered(calls); },
            py::arg("calls") = 1, py::call_guard<py::gil_scoped_release>())
        .def("open", &GateProvider::open);

    // Handed out as the interface alone, as a supplying component would.
    m.def(
        "failing_artifact_provider",
        [](const std::string& message, py::bytes name) -> std::shared_ptr<ArtifactProvider> {
            return std::make_shared<FailingProvider>(message, std::string(name));
        },
        py::arg("message"), py::arg("name") = py::bytes("failing"));
}
