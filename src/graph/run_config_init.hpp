#pragma once
// RunConfig(...) as callers write it, once per run: the class's construction
// slot reads the common argument forms directly (module/construction_slot.hpp)
// and hands every other call to __init__. The library's __init__ would do
// nothing at all on a config made already: this one makes it anew.

#include <pybind11/pybind11.h>

#include <cstdint>

#include "module/text_arg.hpp"
#include "tovaline/graph/run_config.hpp"

namespace tovaline::pybind {

// The record RunConfig(thread_id, input, max_steps, stream_mode, resume_if_exists)
// holds; the one place both ways of constructing it build it.
graph::RunConfig run_config_from(TextArg thread_id, const pybind11::object& input, std::int32_t max_steps,
                                 graph::StreamMode stream_mode, bool resume_if_exists);

// Installs the construction slot and the __init__ above on `cls`, the class
// RunConfig, after the library's __init__.
void install_run_config_init(const pybind11::handle& cls);

}  // namespace tovaline::pybind
