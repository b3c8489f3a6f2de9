// The A2A records: task states, roles, parts, messages, tasks and agent cards.
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <utility>

#include "a2a/bind_a2a.hpp"
#include "graph/write_lists.hpp"
#include "module/enum_binding.hpp"
#include "tovaline/a2a/records.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

namespace {

using a2a::AgentCard;
using a2a::Message;
using a2a::Part;
using a2a::Role;
using a2a::Task;
using a2a::TaskState;

// Longest text a Part's repr shows, in bytes.
constexpr std::size_t kPreviewBytes = 40;

// The text cut to kPreviewBytes at a character boundary, with "…" when cut.
std::string preview(const std::string& text) {
    // Text of 40 bytes or fewer is shown whole. Otherwise the cut starts at byte 40 and steps back
    // while that byte is a UTF-8 continuation byte (10xxxxxx). For example, a two-byte character
    // at bytes 39–40 moves the cut to 39, so 39 bytes are kept and "…" is added.
    if (text.size() <= kPreviewBytes) return text;
    std::size_t cut = kPreviewBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut) + "\u2026";
}

// An optional identifier as Python sees it: empty text for none, and writing
// empty text removes it.
template <std::optional<std::string> Message::*Member>
void def_optional_id(py::class_<Message, std::unique_ptr<Message>>& cls, const char* name) {
    // The getter turns a missing id into empty text. The setter takes the text under the field's
    // name and resets the optional when it is empty, so from Python an empty id and no id are the
    // same.
    def_record_property(
        cls, name, [](LiveRef<Message> self) { return ((*self).*Member).value_or(std::string()); },
        [field = field_name(cls, name)](LiveRef<Message> self, TextArg value) {
            std::string id = std::move(value).take(field);
            if (id.empty()) {
                ((*self).*Member).reset();
            } else {
                (*self).*Member = std::move(id);
            }
        });
}

void bind_enums(py::module_& a2a) {
    // Both enums are bound through the shared bind_enum template, with only their docstrings given
    // here.
    bind_enum<TaskState>(a2a, "Lifecycle state of a Task. Spec \u00a7 6.3 (kebab-case strings on the wire).");
    bind_enum<Role>(a2a, "Sender of a Message: user (the calling agent) or agent (this agent).");
}

void bind_part(py::module_& a2a) {
    py::class_<Part, std::unique_ptr<Part>> part(
        a2a, "Part", "One content fragment of a Message or Artifact. `kind` is 'text', 'file', or 'data'.");
    part.def(py::init<>());
    part.def_static(
        "text_part", [](TextArg text) { return Part::text_part(std::move(text).take("Part.text_part")); },
        py::arg("text"), "Build a TextPart with the given content.");
    def_text_member<&Part::kind>(part, "kind");
    def_text_member<&Part::text>(part, "text");
    // Only text parts show a preview of their content; file and data parts show their kind alone.
    part.def("__repr__", [](const Part& self) {
        const std::string shown = self.kind == "text" ? " text=\"" + preview(self.text) + "\"" : std::string();
        return "<a2a.Part kind=" + self.kind + shown + ">";
    });
}

void bind_message(py::module_& a2a) {
    py::class_<Message, std::unique_ptr<Message>> message(
        a2a, "Message", "A single user-or-agent turn. `parts` is a list of Part fragments.");
    message.def(py::init<>());
    def_text_member<&Message::message_id>(message, "message_id");
    def_value_member<&Message::role>(message, "role");
    def_view_list_member<&Message::parts>(message, "parts");
    def_optional_id<&Message::task_id>(message, "task_id");
    def_optional_id<&Message::context_id>(message, "context_id");
}

void bind_task(py::module_& a2a) {
    py::class_<Task, std::unique_ptr<Task>> task(a2a, "Task",
                                                 "A unit of work tracked by the agent. `status.state` is the most "
                                                 "useful field; `history` lists every Message exchanged so far.");
    task.def(py::init<>());
    def_text_member<&Task::id>(task, "id");
    def_text_member<&Task::context_id>(task, "context_id");
    // state is read-only here; it reads status.state each time it is accessed.
    task.def_property_readonly(
        "state", [](LiveRef<Task> self) { return self->status.state; },
        "Convenience: the TaskState (same as `task.status.state`).");
    def_view_list_member<&Task::history>(task, "history");
    // The state is shown by its task_state_to_string form, not as an enum value.
    task.def("__repr__", [](const Task& self) {
        return "<a2a.Task id=" + self.id + " state=" + std::string(a2a::task_state_to_string(self.status.state)) +
               ">";
    });
}

void bind_agent_card(py::module_& a2a) {
    py::class_<AgentCard, std::unique_ptr<AgentCard>> card(
        a2a, "AgentCard",
        "Discovery payload returned from /.well-known/agent-card.json. Names the agent, its endpoint, "
        "capabilities, and skills.");
    card.def(py::init<>());
    // Every card field is bound read-only, so Python can read a card but not edit it.
    card.def_readonly("name", &AgentCard::name);
    card.def_readonly("description", &AgentCard::description);
    card.def_readonly("url", &AgentCard::url);
    card.def_readonly("version", &AgentCard::version);
    card.def_readonly("protocol_version", &AgentCard::protocol_version);
    card.def_readonly("preferred_transport", &AgentCard::preferred_transport);
    card.def_readonly("default_input_modes", &AgentCard::default_input_modes);
    card.def_readonly("default_output_modes", &AgentCard::default_output_modes);
    card.def_readonly("streaming", &AgentCard::streaming);
    card.def_readonly("push_notifications", &AgentCard::push_notifications);
    card.def_readonly("skills", &AgentCard::skills);
    // Skills appear only as a count, which keeps the repr short.
    card.def("__repr__", [](const AgentCard& self) {
        return "<a2a.AgentCard name=" + self.name + " url=" + self.url + " skills=[" +
               std::to_string(self.skills.size()) + "]>";
    });
}

}  // namespace

void bind_a2a_records(py::module_& a2a) {
    // Enums come first, then Part before Message, whose parts are Parts, and Message before Task,
    // whose history holds Messages.
    bind_enums(a2a);
    bind_part(a2a);
    bind_message(a2a);
    bind_task(a2a);
    bind_agent_card(a2a);
}

}  // namespace tovaline::pybind
