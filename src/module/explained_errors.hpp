#pragma once
// Errors whose text callers may match on, raised with a cause that tells a person
// what went wrong in their own terms: who returned what, and what was expected.
// what() keeps the fixed text (the engine records and reports it as it is); only
// the Python exception gains the cause, which a traceback shows above it.

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "tovaline/core/message_text.hpp"

namespace tovaline::pybind {

// `Error` is pybind11::type_error (TypeError) or pybind11::cast_error (RuntimeError).
template <class Error>
class ExplainedError final : public Error {
public:
    ExplainedError(const std::string& message, std::string explanation)
        : Error(message), explanation_(std::move(explanation)) {}

    // Called by pybind11's translation with the interpreter lock held.
    void set_error() const override {
        PyErr_SetString(PyExc_TypeError, explanation_.c_str());
        if constexpr (std::is_base_of_v<pybind11::cast_error, Error>) {
            pybind11::raise_from(PyExc_RuntimeError, this->what());
        } else {
            pybind11::raise_from(PyExc_TypeError, this->what());
        }
    }

private:
    std::string explanation_;
};

// The class name of `obj` as a person reads it ("dict", "str").
inline std::string type_name_of(pybind11::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

// "a dict", "an int": the class of `obj` with its article.
inline std::string a_type_name_of(pybind11::handle obj) { return core::with_article(type_name_of(obj)); }

// pybind11's own wording for an object that is not of the expected class.
inline std::string instance_cast_text(pybind11::handle obj) {
    return "Unable to cast Python instance of type " + pybind11::str(pybind11::type::handle_of(obj)).cast<std::string>() +
           " to C++ type '?' (#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)";
}

// The cast error for `returned`, caused by "<returner> returned a dict, not <expected>".
// `expected` may go on with advice ("a str: return json.dumps(result) ...").
[[noreturn]] inline void throw_wrong_return(pybind11::handle returned, std::string_view returner,
                                            std::string_view expected) {
    throw ExplainedError<pybind11::cast_error>(
        instance_cast_text(returned),
        std::string(returner) + " returned " + a_type_name_of(returned) + ", not " + std::string(expected));
}

}  // namespace tovaline::pybind
