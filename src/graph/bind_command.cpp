// Command: write state and pick the next node in one step.
#include "graph/write_lists.hpp"

#include <memory>
#include <string>
#include <vector>

#include "graph/bind_records.hpp"
#include "tovaline/graph/command.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

using graph::ChannelWrite;
using graph::Command;

void bind_command(py::module_& m) {
    // The Command is held by unique_ptr, so it belongs to its Python object; its target and writes
    // are set once, in the constructor below.
    py::class_<Command, std::unique_ptr<Command>> command(
        m, "Command",
        "Routing override: simultaneously update state and pick the next node, bypassing edge-based routing.");
    // With no updates given, the Command gets an empty write list. A list that is passed in is
    // first converted to ChannelWrite records and then given to attached.
    command.def(py::init([](TextArg goto_node, const std::vector<ChannelWrite>& updates) {
                    return std::make_unique<Command>(Command{std::move(goto_node).take("Command.goto_node"),
                                                             attached(updates)});
                }),
                py::arg("goto_node"), py::arg("updates") = std::vector<ChannelWrite>{});
    def_text_member<&Command::goto_node>(command, "goto_node");
    // goto_node is read through a text member, while updates is exposed through a view member
    // rather than a value member.
    def_view_member<&Command::updates>(command, "updates");
}

}  // namespace tovaline::pybind
