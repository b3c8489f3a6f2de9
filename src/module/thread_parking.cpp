#include "module/thread_parking.hpp"

#include <cxxabi.h>

namespace tovaline::pybind {

[[gnu::no_sanitize("null")]] std::exception_ptr run_catching_all_but_forced_unwind(void (*body)(void*), void* state,
                                                                                 void (*on_forced_unwind)()) {
    try {
        body(state);
    } catch (abi::__forced_unwind&) {
        on_forced_unwind();
        throw;
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

}  // namespace tovaline::pybind
