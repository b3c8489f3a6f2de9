// Streaming: StreamMode, GraphEvent and the names of the two virtual nodes.
#include "graph/bind_records.hpp"
#include "module/enum_binding.hpp"
#include "module/record_properties.hpp"
#include "tovaline/graph/graph_event.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

using graph::GraphEvent;
using graph::StreamMode;

void bind_graph_events(py::module_& m) {
    // A scoped enum: equality and ordering only against another StreamMode, and
    // the flag operators only between two of them (no int on either side).
    bind_enum<StreamMode>(m, py::arithmetic(),
                          "Bitfield selecting which event types to emit during run_stream(). Combine with "
                          "bitwise-or: StreamMode.EVENTS | StreamMode.TOKENS.")
        .def("__or__", [](StreamMode a, StreamMode b) { return a | b; })
        .def("__and__", [](StreamMode a, StreamMode b) { return a & b; });

    py::class_<GraphEvent> event(
        m, "GraphEvent", "An event emitted during run_stream(). The `type` field selects interpretation of `data`.");
    event.def(py::init<>());
    bind_enum<GraphEvent::Type>(event);  // first: the `type` property's signature names it
    def_enum_property(event, "type", &GraphEvent::type);
    def_text_property(event, "node_name", &GraphEvent::node_name);
    def_json_property(event, "data", &GraphEvent::data);

    m.attr("START_NODE") = graph::START_NODE;
    m.attr("END_NODE") = graph::END_NODE;
}

}  // namespace tovaline::pybind
