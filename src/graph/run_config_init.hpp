#pragma once
// RunConfig(...) as callers write it, without the binding library's keyword
// matching. A caller makes one per run, mostly with keywords, and the library
// matches every parameter against the keywords given by making and interning a
// str of its name on each call: over half of the constructor's cost. The class's
// own __init__ stays as it is (its text, signature and errors); only the
// construction slot of RunConfig itself reads the common argument forms directly
// and hands every other call to __init__.

#include <pybind11/pybind11.h>

#include <cstdint>

#include "module/text_arg.hpp"
#include "tovaline/graph/run_config.hpp"

namespace tovaline::pybind {

// The record RunConfig(thread_id, input, max_steps, stream_mode, resume_if_exists)
// holds; the one place both ways of constructing it build it.
graph::RunConfig run_config_from(TextArg thread_id, const pybind11::object& input, std::int32_t max_steps,
                                 graph::StreamMode stream_mode, bool resume_if_exists);

// Installs the construction slot on `cls`, the class RunConfig, after its __init__.
void read_common_run_config_arguments(const pybind11::handle& cls);

}  // namespace tovaline::pybind
