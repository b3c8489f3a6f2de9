#include "module/fast_calls.hpp"

#include <cstring>
#include <exception>
#include <string>

#include "module/thread_parking.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

bool translating_failures(void (*body)(void*), void* state) {
    const std::exception_ptr failure = run_catching_all_but_forced_unwind(body, state, [] {});
    if (!failure) return true;
    try {
        std::rethrow_exception(failure);
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    return false;
}

const char* library_text(const py::handle& bound) {
    return strdup(py::str(bound.attr("__doc__")).cast<std::string>().c_str());
}

}  // namespace tovaline::pybind
