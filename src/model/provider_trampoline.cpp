#include "model/provider_trampoline.hpp"

#include <cstdint>
#include <stdexcept>
#include <utility>

#include "module/caller_interrupts.hpp"
#include "module/attributes.hpp"
#include "module/python_lock.hpp"
#include "module/call_scope.hpp"
#include "module/imports.hpp"
#include "model/chat_lists.hpp"
#include "module/explained_errors.hpp"
#include "module/overrides.hpp"
#include "module/thread_parking.hpp"
#include "tovaline/core/message_text.hpp"

namespace py = pybind11;

namespace tovaline::pybind {
namespace {

// A Python exception out of a completion: the package's RateLimitError (or a
// subclass) becomes the engine's, with its delay; anything else passes unchanged.
// Called inside the handler of `raised`; needs the interpreter lock.
[[noreturn]] void rethrow_as_engine_error(py::error_already_set& raised) {
    py::object rate_limit_error;
    try {
        rate_limit_error = tovaline_package().attr("RateLimitError");
    } catch (py::error_already_set&) {
        rethrow_python_failure(raised);  // the package cannot tell us: the exception passes unchanged
    }
    if (!raised.matches(rate_limit_error)) rethrow_python_failure(raised);
    const py::object value = raised.value();
    const std::string message = py::isinstance<py::str>(value) ? value.cast<std::string>()
                                                                : py::str(value).cast<std::string>();
    std::int32_t delay = -1;
    const py::object retry_after = optional_attr(value, "retry_after_seconds");
    if (retry_after && !retry_after.is_none()) delay = retry_after.cast<std::int32_t>();
    throw model::RateLimitError(message, delay);
}

// How an error names a Python provider: by its get_name(), or by its class when
// that fails too. Needs the interpreter lock.
std::string provider_label(const model::Provider* provider) {
    const py::object self = py::cast(provider, py::return_value_policy::reference);
    try {
        if (const py::function get_name = py::get_override(provider, "get_name"))
            return "provider " + core::quote(get_name().cast<std::string>());
    } catch (py::error_already_set&) {
    } catch (py::cast_error&) {
    }
    return "provider of class " + type_name_of(self);
}

// What complete() or complete_stream() returned, as the engine's completion;
// anything but a ChatCompletion (or None, see take_record) is named with the
// provider that returned it. Needs the interpreter lock.
model::ChatCompletion take_completion(const model::Provider* provider, const py::object& reply, const char* method) {
    if (!reply.is_none() && !py::isinstance<model::ChatCompletion>(reply))
        throw_wrong_return(reply, provider_label(provider) + " " + method + "()",
                           "a ChatCompletion: put the reply in one (completion = ChatCompletion(); "
                           "completion.message = ChatMessage(role=\"assistant\", content=text))");
    return take_record<model::ChatCompletion>(reply, "provider");
}

}  // namespace

model::ChatCompletion PyProvider::complete(const model::CompletionParams& params) {
    try {
        {
            PythonLock gil;
            const py::function override = py::get_override(static_cast<const model::Provider*>(this), "complete");
            if (override)
                return take_completion(
                    this, call_or_park(override, py::cast(params, py::return_value_policy::copy)), "complete");
        }
        return model::Provider::complete(params);
    } catch (py::error_already_set& raised) {
        PythonLock gil;
        rethrow_as_engine_error(raised);
    }
}

model::ChatCompletion PyProvider::complete_stream(const model::CompletionParams& params, const model::ChunkCallback& on_chunk) {
    PythonLock gil;
    const py::function override = py::get_override(static_cast<const model::Provider*>(this), "complete_stream");
    if (override) {
        // The engine's sink (and whatever it captures) lives only for this call:
        // a callable the override keeps refuses once the call has returned. Python
        // code calls it with the lock held, so it neither takes nor releases the lock.
        OpenCallScope call;
        py::cpp_function forward([sink = &on_chunk, scope = call.scope()](const std::string& chunk) {
            scope->enter(
                "on_chunk was used after the complete_stream call that received it returned; stream your chunks "
                "during the call",
                [&] {
                    if (*sink) (*sink)(chunk);
                });
        });
        return take_completion(
            this,
            calling_python([&] {
                return call_or_park(override, py::cast(params, py::return_value_policy::copy), py::handle(forward));
            }),
            "complete_stream");
    }
    // No override: the completion (a Python `complete` if there is one), then the
    // whole reply as one chunk, all with the lock held.
    model::ChatCompletion result = complete(params);
    if (on_chunk && !result.message.content.empty()) on_chunk(result.message.content);
    return result;
}

std::string PyProvider::get_name() const {
    {
        PythonLock gil;
        const py::function override = py::get_override(static_cast<const model::Provider*>(this), "get_name");
        if (override) return override().cast<std::string>();
    }
    throw std::runtime_error("Tried to call pure virtual function \"tovaline::Provider::get_name\"");
}

}  // namespace tovaline::pybind
