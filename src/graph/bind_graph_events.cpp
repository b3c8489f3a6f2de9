// Streaming: StreamMode, GraphEvent and the names of the two virtual nodes.
#include "graph/bind_records.hpp"
#include "module/record_properties.hpp"
#include "tovaline/graph/graph_event.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

using graph::GraphEvent;
using graph::StreamMode;

void bind_graph_events(py::module_& m) {
    // A scoped enum: equality and ordering only against another StreamMode, and
    // the flag operators only between two of them (no int on either side).
    py::enum_<StreamMode>(m, "StreamMode", py::arithmetic(),
                          "Bitfield selecting which event types to emit during run_stream(). Combine with "
                          "bitwise-or: StreamMode.EVENTS | StreamMode.TOKENS.")
        .value("EVENTS", StreamMode::EVENTS)
        .value("TOKENS", StreamMode::TOKENS)
        .value("VALUES", StreamMode::VALUES)
        .value("UPDATES", StreamMode::UPDATES)
        .value("DEBUG", StreamMode::DEBUG)
        .value("ALL", StreamMode::ALL)
        .def("__or__", [](StreamMode a, StreamMode b) { return a | b; })
        .def("__and__", [](StreamMode a, StreamMode b) { return a & b; });

    py::class_<GraphEvent> event(
        m, "GraphEvent", "An event emitted during run_stream(). The `type` field selects interpretation of `data`.");
    event.def(py::init<>());
    def_enum_property(event, "type", &GraphEvent::type);
    def_text_property(event, "node_name", &GraphEvent::node_name);
    def_json_property(event, "data", &GraphEvent::data);
    py::enum_<GraphEvent::Type>(event, "Type")
        .value("NODE_START", GraphEvent::Type::NODE_START)
        .value("NODE_END", GraphEvent::Type::NODE_END)
        .value("LLM_TOKEN", GraphEvent::Type::LLM_TOKEN)
        .value("CHANNEL_WRITE", GraphEvent::Type::CHANNEL_WRITE)
        .value("INTERRUPT", GraphEvent::Type::INTERRUPT)
        .value("ERROR", GraphEvent::Type::ERROR);

    m.attr("START_NODE") = graph::START_NODE;
    m.attr("END_NODE") = graph::END_NODE;
}

}  // namespace tovaline::pybind
