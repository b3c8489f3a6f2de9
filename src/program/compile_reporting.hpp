#pragma once
// Compiling from Python: a source that does not compile raises RuntimeError
// whose text lists every diagnostic, for the stand-alone compiler and the
// host's alike.

#include <stdexcept>

#include "tovaline/program/program_compiler.hpp"

namespace tovaline::pybind {

// `budget` null: the compile without a budget.
inline program::ProgramBundle compile_reporting(const program::ProgramCompiler& compiler,
                                                const program::ProgramSource& source,
                                                const program::RunBudget* budget) {
    try {
        return budget ? compiler.compile(source, *budget) : compiler.compile(source);
    } catch (const program::ProgramCompileError& error) {
        throw std::runtime_error(program::format_compile_error(error));
    }
}

}  // namespace tovaline::pybind
