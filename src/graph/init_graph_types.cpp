// Graph value types: node context, channel writes, sends, commands, events.
#include "graph/bind_records.hpp"
#include "module/initialisers.hpp"

namespace tovaline::pybind {

void init_graph_types(pybind11::module_& m) {
    bind_node_context(m);
    // ChannelWrite.Mode before the constructor whose default is one of its values.
    bind_channel_writes(m);
    bind_command(m);
    bind_graph_events(m);
}

}  // namespace tovaline::pybind
