// RunConfig: what to run (thread, input, step limit, streaming, attachments).
#include <cstdint>
#include <memory>
#include <string>

#include "graph/bind_records.hpp"
#include "graph/run_config_init.hpp"
#include "module/record_properties.hpp"
#include "tovaline/graph/run_config.hpp"
#include "tovaline/graph/run_result.hpp"
#include "tovaline/graph/usage_accumulator.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

using graph::RunConfig;
using graph::StreamMode;

// Fields with special storage (text, JSON input, enum) use the helper properties; plain numbers
// and shared handles use def_readwrite.
void bind_run_config(py::module_& m) {
    py::class_<RunConfig> config(m, "RunConfig",
                                 "Per-run configuration: thread_id, input dict, max_steps, stream_mode for "
                                 "run_stream(), and resume_if_exists for multi-turn chat semantics.");
    // The `input` default is one dict made here; the constructor only reads it.
    config.def(py::init(&run_config_from), py::arg("thread_id") = "", py::arg("input") = py::dict(),
               py::arg("max_steps") = 50, py::arg("stream_mode") = StreamMode::ALL,
               py::arg("resume_if_exists") = false);
    install_run_config_init(config);
    def_text_property(config, "thread_id", &RunConfig::thread_id);
    // input is stored as JSON, and assignments are converted with channel_values_to_json, so each
    // read returns a new Python conversion rather than the object that was assigned.
    def_json_property(config, "input", &RunConfig::input, nullptr, &channel_values_to_json);
    // Matches the constructor default of 50 steps.
    config.def_readwrite("max_steps", &RunConfig::max_steps);
    // stream_mode is exposed as the StreamMode enum, with the constructor defaulting to ALL.
    def_enum_property(config, "stream_mode", &RunConfig::stream_mode);
    config.def_readwrite("model_token_budget", &RunConfig::model_token_budget,
                         "Hard model-token ceiling enforced by budget-aware nodes. Zero disables it.");
    config.def_readwrite(
        "resume_if_exists", &RunConfig::resume_if_exists,
        "Opt-in: when True and a checkpoint store is configured, engine.run/run_async/run_stream loads the latest "
        "checkpoint for thread_id (if any) and applies input on top before running. Default False preserves the "
        "historical fresh-start semantics. For HITL resume from an interrupted run, use engine.resume() instead.");
    // Shared handles: the object assigned is the object read back (while it lives).
    config.def_readwrite("usage", &RunConfig::usage,
                         "Optional UsageAccumulator. Leave None and the engine makes one per run; supply your own "
                         "to total tokens across several runs on the same conversation.");
    // A shared handle, so a token assigned here is the same object the caller later cancels.
    config.def_readwrite("cancel_token", &RunConfig::cancel_token,
                         "Optional cooperative cancellation handle. Construct a CancelToken, assign it here, and "
                         "call token.cancel() from another thread to stop engine.run() at the next cancellation "
                         "point.");
}

}  // namespace tovaline::pybind
