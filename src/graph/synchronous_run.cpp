#include "graph/synchronous_run.hpp"

#include <algorithm>
#include <vector>

#include "module/caller_interrupts.hpp"
#include "module/fast_calls.hpp"
#include "module/json_release.hpp"
#include "module/run_python_context.hpp"
#include "module/without_gil.hpp"
#include "tovaline/core/run_host_context.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

graph::RunMetadata run_metadata_from(const py::object& metadata) {
    return metadata.is_none() ? graph::RunMetadata{} : metadata.cast<graph::RunMetadata>();
}

std::unique_ptr<graph::RunResult> run_synchronously(graph::GraphEngine& engine, const graph::RunConfig& config,
                                                    const py::object& metadata) {
    graph::RunRequest request{.config = config, .metadata = run_metadata_from(metadata)};
    const core::RunHostContextScope in_context(context_for_synchronous_run());
    // Not make_unique, which would move the returned result into its block:
    // `new` initialises the block from the call's result directly.
    return call_interruptibly(request.config.cancel_token, [&] {
        // The request is made for this call: the engine takes its input into the
        // run's state, or leaves it whole when an observer is told it afterwards;
        // whatever is left of it is freed here.
        auto result = std::unique_ptr<graph::RunResult>(new graph::RunResult(engine.run(std::move(request))));
        release_json(request.config.input);
        return result;
    });
}

namespace {

// The method the library bound: (self, config, metadata=None).
PyObject* library_run = nullptr;

PyObject* run_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs == 1 && kwnames == nullptr) {
        graph::GraphEngine* engine = exact_record<graph::GraphEngine>(self);
        const graph::RunConfig* config = exact_record<graph::RunConfig>(args[0]);
        if (engine != nullptr && config != nullptr) {
            py::object result;
            auto run = [&] { result = owning_instance(run_synchronously(*engine, *config, py::none())); };
            if (!translating_failures(run)) return nullptr;
            return result.release().ptr();
        }
    }
    // library_run(self, *args, **kwargs)
    const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    std::vector<PyObject*> with_self(static_cast<std::size_t>(1 + nargs + keywords));
    with_self[0] = self;
    std::copy(args, args + nargs + keywords, with_self.begin() + 1);
    return PyObject_Vectorcall(library_run, with_self.data(), static_cast<std::size_t>(1 + nargs), kwnames);
}

PyMethodDef run_entry_def{"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&run_entry)),
                          METH_FASTCALL | METH_KEYWORDS, nullptr};  // its text is the library's, set below

}  // namespace

void install_run_entry(const py::handle& cls) { library_run = replace_bound_method(cls, run_entry_def); }

}  // namespace tovaline::pybind
