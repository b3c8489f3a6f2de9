// Entry point of the extension module tovaline_engine._tovaline.

#include <pybind11/pybind11.h>

#include <chrono>

#include "module/python_lock.hpp"
#include "module/engine_calls.hpp"
#include "module/errors.hpp"
#include "module/exit_handlers.hpp"
#include "module/initialisers.hpp"
#include "module/main_interpreter_only.hpp"
#include "module/pickling.hpp"
#include "module/uninitialised_instances.hpp"
#include "tovaline/core/runtime.hpp"

namespace py = pybind11;
using namespace tovaline::pybind;

PYBIND11_MODULE(_tovaline, m, py::multiple_interpreters::not_supported()) {
    refuse_other_interpreters();
    m.doc() =
        "Tovaline C++ engine \u2014 Python bindings.\n\n"
        "This module is the C extension; the public Python surface is\n"
        "the `tovaline` package, which re-exports the symbols below.\n";
    m.attr("__version__") = "0.12.1";
    py::register_exception_translator(&translate_system_error);
    py::register_exception_translator(&translate_run_stopped);
    py::register_exception_translator(&translate_nested_too_deep);
    m.attr("_HAVE_LIBCURL") = true;

    // In rank order, lowest first (module/initialisers.hpp).
    init_core(m);
    init_model(m);
    init_checkpoint(m);
    init_store(m);
    init_graph(m);
    init_http(m);
    init_postgres(m);
    init_sqlite(m);
    init_agents(m);
    init_hooks(m);
    init_artifact(m);
    init_context(m);
    init_program(m);
    init_a2a(m);
    init_mcp(m);
    refuse_instances_made_without_init();
    reduce_every_class_through_its_state();

    report_interpreter_lock_waits();

    // The one exit handler: first the engine calls in flight are cancelled and
    // waited for (they may still need the runtime's executors), then the runtime
    // stops and joins every thread that may run Python code; all of it within
    // one grace, whatever kinds of thread a blocked node holds up.
    stop_at_interpreter_exit([] {
        const auto deadline = std::chrono::steady_clock::now() + tovaline::core::kExitGrace;
        end_engine_calls(deadline);
        tovaline::core::Runtime::instance().stop(deadline);
    });
}
