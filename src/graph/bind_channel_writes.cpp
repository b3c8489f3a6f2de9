// ChannelWrite (with its Mode) and Send: two of the answers a node gives the engine.
// Both are also elements of live list classes, so their accessors take LiveRef.
#include "graph/write_lists.hpp"

#include <memory>
#include <string>

#include "graph/bind_records.hpp"
#include "module/construction_slot.hpp"
#include "module/enum_binding.hpp"
#include "module/record_properties.hpp"
#include "tovaline/graph/channel_write.hpp"
#include "tovaline/graph/send.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

using graph::ChannelWrite;
using graph::Send;

namespace {

ChannelWrite channel_write_from(TextArg channel, const py::object& value, ChannelWrite::Mode mode) {
    return ChannelWrite{std::move(channel).take("ChannelWrite.channel"), py_to_json(value, "ChannelWrite.value"), mode};
}

// ChannelWrite(channel, value[, mode]) as a node writes it, for every write of
// every call: a str channel, any value, a Mode; null for any other form.
std::unique_ptr<ChannelWrite> read_common_form(PyObject* args, PyObject* kwargs) {
    enum Parameter { CHANNEL, VALUE, MODE, kParameters };
    static PyObject* const names[kParameters] = {PyUnicode_InternFromString("channel"),
                                                 PyUnicode_InternFromString("value"),
                                                 PyUnicode_InternFromString("mode")};
    PyObject* given[kParameters] = {};
    if (!arguments_by_parameter(args, kwargs, names, kParameters, given)) return nullptr;
    if (given[CHANNEL] == nullptr || given[VALUE] == nullptr) return nullptr;
    TextArg channel;
    if (!read_exact_text(given[CHANNEL], channel)) return nullptr;
    ChannelWrite::Mode mode = ChannelWrite::Mode::REDUCE;
    if (given[MODE] != nullptr && !read_exact_enum(given[MODE], mode)) return nullptr;
    return std::make_unique<ChannelWrite>(
        channel_write_from(std::move(channel), py::reinterpret_borrow<py::object>(given[VALUE]), mode));
}

}  // namespace

void bind_channel_writes(py::module_& m) {
    py::class_<ChannelWrite> write(m, "ChannelWrite", "A write to a named state channel.");
    bind_enum<ChannelWrite::Mode>(
        write,
        {{ChannelWrite::Mode::REDUCE, "Feed the value through the channel's reducer. The default."},
         {ChannelWrite::Mode::OVERWRITE,
          "Replace the channel's value outright, ignoring the reducer \u2014 the only way to shrink an "
          "accumulating channel such as messages."}},
        "What a write means for the channel's current value.")
        .export_values();
    write.def(py::init(&channel_write_from), py::arg("channel"), py::arg("value"),
              py::arg("mode") = ChannelWrite::Mode::REDUCE);
    // A node's writes are made and dropped by the thousand. No binding returns a
    // reference to the record of an object ChannelWrite(...) made (elements of a
    // write list are the list's), so those objects stay out of the library's
    // instance registry, and __init__ tells a made one by its record.
    install_init_once<ChannelWrite>(write);
    install_construction_slot<ChannelWrite, &read_common_form, InstanceRegistry::Skipped>(write);
    def_text_member<&ChannelWrite::channel>(write, "channel");
    def_enum_property(write, "mode", &ChannelWrite::mode);
    def_json_property(write, "value", &ChannelWrite::value);
    write.def("__repr__", [](LiveRef<ChannelWrite> self) {
        // The value stays out: it may be large or confidential.
        std::string text = "<ChannelWrite channel=" + self->channel;
        if (self->mode == ChannelWrite::Mode::OVERWRITE) text += " mode=OVERWRITE";
        return text + ">";
    });

    py::class_<Send> send(m, "Send",
                          "Dynamic fan-out request. Returning Sends from run(input) dispatches the target node N "
                          "times in parallel with distinct input dicts.");
    send.def(py::init([](TextArg target_node, const py::object& input) {
                 return Send{std::move(target_node).take("Send.target_node"), py_to_json(input, "Send.input"), {}};
             }),
             py::arg("target_node"), py::arg("input") = py::dict());
    def_text_member<&Send::target_node>(send, "target_node");
    def_json_property(send, "input", &Send::input);
}

}  // namespace tovaline::pybind
