#pragma once
// The records of the Agent-to-Agent protocol (version 0.3.0) as the client hands
// them out: a message is one turn made of parts, a task is a unit of work that a
// remote agent tracks, an agent card is an agent's discovery document. Plain
// values; wire.hpp reads and writes their JSON form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovaline/core/json.hpp"
#include "tovaline/core/enum_table.hpp"

namespace tovaline::a2a {

enum class TaskState : std::int32_t {
    Submitted = 0,
    Working = 1,
    InputRequired = 2,
    Completed = 3,
    Canceled = 4,
    Failed = 5,
    Rejected = 6,
    AuthRequired = 7,
    Unknown = 8,
};

// The state's name on the wire, in kebab case ("input-required").
std::string_view task_state_to_string(TaskState state) noexcept;

// The state a wire name stands for; Unknown for a name this client does not know
// (a newer agent may report states that did not exist yet).
TaskState task_state_from_string(std::string_view name) noexcept;

enum class Role : std::int32_t {
    User = 0,   // the calling agent
    Agent = 1,  // the remote agent
};

// One content fragment. `kind` is "text", "file" or "data"; a text part keeps its
// content in `text`, a file part its file object in `file`, a data part its value
// in `data`.
struct Part {
    std::string kind;
    std::string text;
    json file;
    json data;
    json metadata;

    static Part text_part(std::string text);
};

struct Message {
    std::string message_id;
    Role role = Role::User;
    std::vector<Part> parts;
    std::optional<std::string> task_id;
    std::optional<std::string> context_id;
    std::vector<std::string> reference_task_ids;
    std::vector<std::string> extensions;
    json metadata;
    std::string kind = "message";
};

struct TaskStatus {
    TaskState state = TaskState::Submitted;
    std::optional<Message> message;
    std::optional<std::string> timestamp;
};

// An output the agent made for a task.
struct Artifact {
    std::string artifact_id;
    std::vector<Part> parts;
    std::optional<std::string> name;
    std::optional<std::string> description;
    json metadata;
};

struct Task {
    std::string id;
    std::string context_id;
    TaskStatus status;
    std::vector<Artifact> artifacts;
    std::vector<Message> history;
    json metadata;
    std::string kind = "task";
};

struct AgentCard {
    std::string name;
    std::string description;
    std::string url;
    std::string version;
    std::string protocol_version;
    std::string preferred_transport = "JSONRPC";
    std::vector<std::string> default_input_modes;
    std::vector<std::string> default_output_modes;
    bool streaming = false;
    bool push_notifications = false;
    std::vector<std::string> skills;  // the id of each skill
    json raw;                         // the card as the agent served it
};

}  // namespace tovaline::a2a

// The members' names, for canonical texts and the binding (core/enum_table.hpp).
namespace tovaline::core {

template <>
struct EnumTable<a2a::TaskState> {
    using enum a2a::TaskState;
    static constexpr std::string_view kEnum = "TaskState";
    static constexpr std::array<EnumMember<a2a::TaskState>, 9> kMembers{{
        {"Submitted", Submitted},
        {"Working", Working},
        {"InputRequired", InputRequired},
        {"Completed", Completed},
        {"Canceled", Canceled},
        {"Failed", Failed},
        {"Rejected", Rejected},
        {"AuthRequired", AuthRequired},
        {"Unknown", Unknown},
    }};
};

template <>
struct EnumTable<a2a::Role> {
    using enum a2a::Role;
    static constexpr std::string_view kEnum = "Role";
    static constexpr std::array<EnumMember<a2a::Role>, 2> kMembers{{
        {"User", User},
        {"Agent", Agent},
    }};
};

}  // namespace tovaline::core
