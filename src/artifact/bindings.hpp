#pragma once
// The two halves of the artifact binding, registered by init_artifact in this
// order: the records first, since the provider's methods take and return them.

#include <pybind11/pybind11.h>

namespace tovaline::pybind {

void bind_artifact_records(pybind11::module_& m);
void bind_artifact_provider(pybind11::module_& m);

}  // namespace tovaline::pybind
