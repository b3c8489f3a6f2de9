#pragma once
// GraphEngine.run as Python calls it. A caller runs once per turn, mostly as
// engine.run(config): that form is read directly, without the binding
// library's dispatcher (module/fast_calls.hpp); every other form (metadata
// given, keywords, a subclass of GraphEngine or RunConfig, arguments of another
// type) goes to the method the library bound, with its text, signature and errors.

#include <pybind11/pybind11.h>

#include <memory>

#include "tovaline/graph/engine.hpp"

namespace tovaline::pybind {

// A run's metadata as given to run() or resume_from(): None for the default.
graph::RunMetadata run_metadata_from(const pybind11::object& metadata);

// One synchronous run, without the interpreter lock while it runs. The
// configuration and metadata are copied first, while the lock is held:
// another Python thread may change the caller's objects while the engine runs.
// The result is made on the heap by the engine's call itself, where the object
// that owns it will hold it: a result returned by value would be moved there.
std::unique_ptr<graph::RunResult> run_synchronously(graph::GraphEngine& engine, const graph::RunConfig& config,
                                                    const pybind11::object& metadata);

// Replaces `cls.run`, bound already with run_synchronously, by the entry above.
void install_run_entry(const pybind11::handle& cls);

}  // namespace tovaline::pybind
