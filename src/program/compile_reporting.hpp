#pragma once
// Compiling from Python, for the stand-alone compiler and the host's alike: a
// source that does not compile raises RuntimeError whose text lists every
// diagnostic. The compilation runs without the interpreter lock (it reads only
// sealed records and copies), and is stopped when the interpreter exits.

#include <memory>
#include <stdexcept>

#include "module/engine_calls.hpp"
#include "module/without_gil.hpp"
#include "tovaline/program/program_compiler.hpp"

namespace tovaline::pybind {

// Called with the interpreter lock held; `budget` is a copy, which no Python
// thread can change while the compilation reads it.
inline program::ProgramBundle compile_reporting(const program::ProgramCompiler& compiler,
                                                const program::ProgramSource& source, program::RunBudget budget) {
    std::shared_ptr<core::CancelToken> cancel;
    cancel_at_exit(cancel);
    try {
        return call_without_gil([&] { return compiler.compile(source, budget, cancel); });
    } catch (const program::ProgramCompileError& error) {
        throw std::runtime_error(program::format_compile_error(error));
    }
}

}  // namespace tovaline::pybind
