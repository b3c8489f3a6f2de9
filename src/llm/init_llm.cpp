// Chat records, providers and tools.
#include "llm/bindings.hpp"
#include "module/initialisers.hpp"

namespace tovaline::pybind {

void init_llm(pybind11::module_& m) {
    bind_chat_records(m);
}

}  // namespace tovaline::pybind
