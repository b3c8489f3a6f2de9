// Chat records, providers and tools.
#include "module/initialisers.hpp"

namespace tovaline::pybind {

void init_llm(pybind11::module_& /*m*/) {}

}  // namespace tovaline::pybind
