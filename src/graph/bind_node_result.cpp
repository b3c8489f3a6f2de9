// NodeResult: everything a node hands back after one dispatch.
#include "module/record_property.hpp"
#include "graph/write_lists.hpp"

#include <memory>
#include <optional>
#include <vector>

#include "graph/bind_records.hpp"
#include "tovaline/graph/node_result.hpp"

namespace py = pybind11;

namespace tovaline::pybind {
namespace {

using graph::ChannelWrite;
using graph::Command;
using graph::NodeResult;
using graph::Send;

// None means no command; anything else must be a Command (pybind11's cast
// error otherwise), and the result keeps its own copy.
std::optional<Command> command_from_py(const py::object& value) {
    if (value.is_none()) return std::nullopt;
    return live_record<Command>(value);
}

}  // namespace

void bind_node_result(py::module_& m) {
    py::class_<NodeResult, std::unique_ptr<NodeResult>> result(
        m, "NodeResult",
        "Full node return shape: writes + optional Command (routing override) + optional Sends (dynamic "
        "fan-out). Construct one explicitly when emitting Command/Send; for writes-only nodes, just return a "
        "list of ChannelWrite from run(input).");
    result.def(py::init([](const std::vector<ChannelWrite>& writes, const py::object& command,
                           const std::vector<Send>& sends) {
                   return std::make_unique<NodeResult>(
                       NodeResult{attached(writes), command_from_py(command), attached(sends)});
               }),
               py::arg("writes") = std::vector<ChannelWrite>{}, py::arg("command") = py::none(),
               py::arg("sends") = std::vector<Send>{});
    def_view_member<&NodeResult::writes>(result, "writes");
    // A copy on every read: changing it reaches the result only when assigned back.
    def_record_property(
        result, "command",
        [](LiveRef<NodeResult> self) -> py::object {
            if (!self->command) return py::none();
            return py::cast(*self->command);
        },
        [](LiveRef<NodeResult> self, const py::object& value) { self->command = command_from_py(value); });
    def_view_member<&NodeResult::sends>(result, "sends");
}

}  // namespace tovaline::pybind
