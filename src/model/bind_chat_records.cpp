// The chat records: read/write views over the engine's structs. Vector and
// record members are live views; every setter copies.
#include "module/record_property.hpp"
#include "model/chat_lists.hpp"

#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/bindings.hpp"
#include "module/convert.hpp"

namespace py = pybind11;

namespace tovaline::pybind {
namespace {

void bind_tool_call(py::module_& m) {
    py::class_<model::ToolCall, std::unique_ptr<model::ToolCall>> cls(m, "ToolCall", "A single tool invocation requested by the LLM.");
    cls.def(py::init<>());
    // Each TextArg is taken with a label in the Class.field form used all through this file,
    // naming the field that the value fills.
    cls.def(py::init([](TextArg id, TextArg name, TextArg arguments) {
                // ToolCall is aggregate-initialised, so the three values land in id, name and
                // arguments in the struct's declaration order; reordering those members would
                // silently swap the fields.
                return std::make_unique<model::ToolCall>(model::ToolCall{std::move(id).take("ToolCall.id"),
                                                           std::move(name).take("ToolCall.name"),
                                                           std::move(arguments).take("ToolCall.arguments")});
            }),
            py::arg("id") = "", py::arg("name") = "", py::arg("arguments") = "");
    def_text_member<&model::ToolCall::id>(cls, "id");
    def_text_member<&model::ToolCall::name>(cls, "name");
    def_text_member<&model::ToolCall::arguments>(cls, "arguments");
    // The strings are joined raw, with no quoting: id "c1" and name "search" give <ToolCall id=c1
    // name=search>, and an empty id shows as "id= name=".
    cls.def("__repr__", [](LiveRef<model::ToolCall> self) { return "<ToolCall id=" + self->id + " name=" + self->name + ">"; });
}

void bind_chat_message(py::module_& m) {
    py::class_<model::ChatMessage, std::unique_ptr<model::ChatMessage>> cls(m, "ChatMessage", "A message in the conversation history.");
    cls.def(py::init<>());
    // chat_lists.hpp does not declare std::vector<std::string> as a live list, so image_urls goes
    // through pybind11/stl.h conversion from any Python sequence and is then moved in. tool_calls
    // arrives as a bound ToolCallList, taken by reference and passed through attached.
    cls.def(py::init([](TextArg role, TextArg content, const std::vector<model::ToolCall>& tool_calls, TextArg tool_call_id,
                        TextArg tool_name, std::vector<std::string> image_urls) {
                auto message = std::make_unique<model::ChatMessage>();
                message->role = std::move(role).take("ChatMessage.role");
                message->content = std::move(content).take("ChatMessage.content");
                message->tool_calls = attached(tool_calls);
                message->tool_call_id = std::move(tool_call_id).take("ChatMessage.tool_call_id");
                message->tool_name = std::move(tool_name).take("ChatMessage.tool_name");
                message->image_urls = std::move(image_urls);
                return message;
            }),
            py::arg("role") = "", py::arg("content") = "", py::arg("tool_calls") = std::vector<model::ToolCall>{},
            py::arg("tool_call_id") = "", py::arg("tool_name") = "",
            py::arg("image_urls") = std::vector<std::string>{});
    def_text_member<&model::ChatMessage::role>(cls, "role");
    def_text_member<&model::ChatMessage::content>(cls, "content");
    def_view_member<&model::ChatMessage::tool_calls>(cls, "tool_calls");
    def_text_member<&model::ChatMessage::tool_call_id>(cls, "tool_call_id");
    def_text_member<&model::ChatMessage::tool_name>(cls, "tool_name");
    def_value_member<&model::ChatMessage::image_urls>(cls, "image_urls");
    cls.def("__repr__", [](LiveRef<model::ChatMessage> self) {
        return "<ChatMessage role=" + self->role + " content=" + self->content + ">";
    });
}

void bind_chat_tool(py::module_& m) {
    py::class_<model::ChatTool, std::unique_ptr<model::ChatTool>> cls(m, "ChatTool", "Tool definition metadata sent to the LLM.");
    cls.def(py::init<>());
    cls.def(py::init([](TextArg name, TextArg description, const py::object& parameters) {
                auto tool = std::make_unique<model::ChatTool>();
                tool->name = std::move(name).take("ChatTool.name");
                tool->description = std::move(description).take("ChatTool.description");
                // parameters accepts any Python object, and the default is an empty dict.
                // py_to_json turns it into the engine's JSON value, here and in the setter below,
                // under the same label.
                tool->parameters = py_to_json(parameters, "ChatTool.parameters");
                return tool;
            }),
            py::arg("name") = "", py::arg("description") = "", py::arg("parameters") = py::dict());
    def_text_member<&model::ChatTool::name>(cls, "name");
    def_text_member<&model::ChatTool::description>(cls, "description");
    // parameters is JSON, not a bound type, so it has an explicit getter and setter. Each read
    // builds a new Python object from the stored JSON, so editing the returned dict in place
    // leaves the tool unchanged; assign the whole value to store it.
    def_record_property(
        cls, "parameters", [](LiveRef<model::ChatTool> self) { return json_to_py(self->parameters); },
        [](LiveRef<model::ChatTool> self, const py::object& value) { self->parameters = py_to_json(value, "ChatTool.parameters"); });
}

void bind_completion_params(py::module_& m) {
    py::class_<model::CompletionParams, std::unique_ptr<model::CompletionParams>> cls(
        m, "CompletionParams", "Parameters for a sync LLM completion request.");
    cls.def(py::init<>());
    // temperature is a C++ float, so a Python float is narrowed on the way in: the default 0.7F
    // reads back as about 0.699999988. A Python int outside the int32 range for max_tokens or
    // timeout_seconds matches no overload and is rejected.
    cls.def(py::init([](TextArg model, const std::vector<model::ChatMessage>& messages, const std::vector<model::ChatTool>& tools,
                        float temperature, std::int32_t max_tokens, std::int32_t timeout_seconds) {
                auto params = std::make_unique<model::CompletionParams>();
                params->model = std::move(model).take("CompletionParams.model");
                params->messages = attached(messages);
                params->tools = attached(tools);
                params->max_tokens = max_tokens;
                params->temperature = temperature;
                params->timeout_seconds = timeout_seconds;
                return params;
            }),
            py::arg("model") = "", py::arg("messages") = std::vector<model::ChatMessage>{},
            py::arg("tools") = std::vector<model::ChatTool>{}, py::arg("temperature") = 0.7F, py::arg("max_tokens") = -1,
            py::arg("timeout_seconds") = -1);
    def_text_member<&model::CompletionParams::model>(cls, "model");
    def_view_member<&model::CompletionParams::messages>(cls, "messages");
    def_view_member<&model::CompletionParams::tools>(cls, "tools");
    def_value_member<&model::CompletionParams::temperature>(cls, "temperature");
    def_value_member<&model::CompletionParams::max_tokens>(cls, "max_tokens");
    def_value_member<&model::CompletionParams::timeout_seconds>(cls, "timeout_seconds");
}

void bind_chat_completion(py::module_& m) {
    py::class_<model::ChatCompletion, std::unique_ptr<model::ChatCompletion>> cls(
        m, "ChatCompletion", "LLM completion response: message + token usage.");
    // ChatCompletion has only the no-argument constructor, so message, stop_reason and usage are
    // filled through the properties below.
    cls.def(py::init<>());

    // Nested: reachable only as ChatCompletion.Usage. Registered before the
    // `usage` member, so that member's signature names it.
    py::class_<model::ChatCompletion::Usage, std::unique_ptr<model::ChatCompletion::Usage>> usage(cls, "Usage",
                                                                                      "Token usage statistics.");
    usage.def(py::init<>());
    def_value_member<&model::ChatCompletion::Usage::prompt_tokens>(usage, "prompt_tokens");
    def_value_member<&model::ChatCompletion::Usage::completion_tokens>(usage, "completion_tokens");
    def_value_member<&model::ChatCompletion::Usage::total_tokens>(usage, "total_tokens");

    def_view_member<&model::ChatCompletion::message>(cls, "message");
    def_text_member<&model::ChatCompletion::stop_reason>(cls, "stop_reason");
    def_view_member<&model::ChatCompletion::usage>(cls, "usage");
}

}  // namespace

// Order matters: pybind11 converts each py::arg default and writes each signature when a method is
// defined. A class must therefore be registered before any constructor or member that names it,
// such as ToolCall before ChatMessage, and ChatMessage and ChatTool before CompletionParams and
// ChatCompletion.
void bind_chat_records(py::module_& m) {
    bind_tool_call(m);
    bind_chat_message(m);
    bind_chat_tool(m);
    bind_completion_params(m);
    bind_chat_completion(m);
}

}  // namespace tovaline::pybind
