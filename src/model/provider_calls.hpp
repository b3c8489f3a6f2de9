#pragma once
// The two forms of Provider.complete as Python calls them. Every provider
// takes complete(params) (the Provider class); the engine's own providers also
// take the convenience form, complete(messages, model=..., ...), which builds
// the parameters from plain Python values. A Python provider overrides
// complete with the one form it implements, so the Provider class offers only
// that one: what the class promises, each subclass keeps, and a type checker
// takes the documented override as it is written.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <utility>

#include "tovaline/model/provider.hpp"

namespace tovaline::pybind {

model::ChatCompletion complete_with_params(model::Provider& self, const model::CompletionParams& params);
model::ChatCompletion complete_with_messages(model::Provider& self, const pybind11::sequence& messages,
                                             std::string model, double temperature, std::int32_t max_tokens,
                                             const pybind11::sequence& tools);

// Both forms on `cls`, the class of one of the engine's own providers. A
// method defined on a subclass hides the base's of that name, so the params
// form is defined again beside the convenience form.
template <class Class>
void def_both_complete_forms(Class& cls) {
    namespace py = pybind11;
    using Self = typename Class::type;  // so that signatures name `self` as the class's own
    cls.def(
        "complete", [](Self& self, const model::CompletionParams& params) { return complete_with_params(self, params); },
        py::arg("params"));
    cls.def(
        "complete",
        [](Self& self, const py::sequence& messages, std::string model, double temperature, std::int32_t max_tokens,
           const py::sequence& tools) {
            return complete_with_messages(self, messages, std::move(model), temperature, max_tokens, tools);
        },
        py::arg("messages"), py::arg("model") = "", py::arg("temperature") = 0.7, py::arg("max_tokens") = -1,
        py::arg("tools") = py::list());
}

}  // namespace tovaline::pybind
