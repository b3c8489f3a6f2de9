// Test-only access to the chat message fields Python never sees, so tests can
// show that sealed records carry them through their canonical text.
#include "module/list_types.hpp"

#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <tuple>

namespace py = pybind11;
using namespace tovaline;
using namespace tovaline::pybind;

void bind_context_testing(py::module_& m) {
    m.def("annotate_message", [](LiveRef<model::ChatMessage> message, std::string annotation, std::uint8_t kind,
                                 std::uint8_t flags) {
        message->provider_annotation = std::move(annotation);
        message->annotation_kind = kind;
        message->annotation_flags = flags;
    });
    m.def("message_annotation", [](LiveRef<model::ChatMessage> message) {
        return std::make_tuple(message->provider_annotation, message->annotation_kind, message->annotation_flags);
    });
}
