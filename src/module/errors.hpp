#pragma once
// How engine failures become Python exceptions (beyond pybind11's default table).

#include <pybind11/pybind11.h>

#include <exception>
#include <string>

namespace tovaline::pybind {

// std::system_error -> RuntimeError "system error [category=..., code=...]: ...".
void translate_system_error(std::exception_ptr error);

// Every form of "the run stopped" (core::RunStopped: a cancelled, timed-out or
// over-budget run, a cut-short transfer, tool or compile) -> RuntimeError with
// the engine's text, whatever the reason.
void translate_run_stopped(std::exception_ptr error);

// core::NestedTooDeep (a run or engine call nested past the stack or count
// left for it) -> RecursionError with the engine's text.
void translate_nested_too_deep(std::exception_ptr error);

// The Python exception object (not raised) that a stored engine exception
// translates to under every registered translator. Needs the interpreter lock.
pybind11::object exception_ptr_to_py(std::exception_ptr error);

// Makes `type(message)` the current Python error, with `cause` as its __cause__
// and __context__. The new exception is made before anything is set: a Python
// call made while an error is pending fails, and the first one to notice (an
// import, say) raises SystemError in its place. Needs the interpreter lock and no
// pending error; error_already_set when the exception cannot be made.
void raise_caused_by(pybind11::handle type, const std::string& message, pybind11::handle cause);

// Sets `name` (or `fallback` when `name` is taken) on an exception object without
// ever overwriting an attribute; never raises.
void set_exception_attr(pybind11::handle exception, const char* name, const char* fallback,
                        pybind11::handle value) noexcept;

// Printable copy of a byte string: bytes outside 0x20..0x7e become \xhh.
std::string escape_nonprintable(const char* text);

}  // namespace tovaline::pybind
