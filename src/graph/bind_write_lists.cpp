// The live list classes over the write vectors.
#include "graph/bind_records.hpp"
#include "graph/write_lists.hpp"
#include "module/list_class.hpp"

namespace tovaline::pybind {

void bind_write_lists(pybind11::module_& m) {
    bind_list<std::vector<graph::ChannelWrite>>(m, "List of ChannelWrite. Same live-mutation semantics as ChatMessageList.");
    bind_list<std::vector<graph::Send>>(m, "List of Send. Same live-mutation semantics as ChatMessageList.");
    // Lets the tests see that a change re-points the changed list's views only.
    m.def("_views_placed_by_last_refresh", &views_placed_by_last_refresh);
}

}  // namespace tovaline::pybind
