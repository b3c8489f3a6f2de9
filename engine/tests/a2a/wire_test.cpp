/*
 * Pins down the A2A wire layer. Task state names round-trip, and unrecognised names read as
 * Unknown. Record defaults carry the protocol values, and message, task and agent card JSON is
 * written and read back. Two parameterised tables feed malformed task and card JSON to the
 * readers. For each, they require a std::runtime_error whose exact text is "A2A reply: " followed
 * by the label passed as the reader's second argument and the path of the offending member.
 */
#include "tovaline/a2a/wire.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace tovaline::a2a {
namespace {

TEST(TaskStateNames, RoundTripAndUnknownNamesReadAsUnknown) {
    // Values 0 through 8 are cast straight to TaskState, and each must survive to_string followed
    // by from_string unchanged.
    for (int n = 0; n <= 8; ++n) {
        const auto state = static_cast<TaskState>(n);
        EXPECT_EQ(task_state_from_string(task_state_to_string(state)), state);
    }
    // Multi-word states use hyphenated lower-case names.
    EXPECT_EQ(task_state_to_string(TaskState::InputRequired), "input-required");
    EXPECT_EQ(task_state_to_string(TaskState::AuthRequired), "auth-required");
    // Names are matched exactly, so a capitalised name is not recognised and reads as Unknown.
    EXPECT_EQ(task_state_from_string("Completed"), TaskState::Unknown);
    // An out-of-range value such as -1 converts to the name "unknown" instead of failing.
    EXPECT_EQ(task_state_to_string(static_cast<TaskState>(-1)), "unknown");
}

TEST(Records, HoldTheProtocolDefaults) {
    EXPECT_EQ(Message{}.kind, "message");
    EXPECT_EQ(Task{}.kind, "task");
    EXPECT_EQ(AgentCard{}.preferred_transport, "JSONRPC");
    const Part part = Part::text_part("hi");
    EXPECT_EQ(part.kind, "text");
    EXPECT_EQ(part.text, "hi");
}

TEST(MessageWire, WritesWhatIsSetAndReadsItBack) {
    Message message;
    message.message_id = "m-1";
    message.parts = {Part::text_part("hello")};
    message.task_id = "t-1";
    // Only members that were set are written: context_id was left unset and is absent. kind and
    // role come from the record defaults, "message" and "user".
    const json written = message_to_json(message);
    EXPECT_EQ(written, json::parse(R"({"kind":"message","messageId":"m-1","role":"user",
                                       "parts":[{"kind":"text","text":"hello"}],"taskId":"t-1"})"));
    const Message read = message_from_json(written, "message");
    EXPECT_EQ(read.message_id, "m-1");
    EXPECT_EQ(read.task_id, "t-1");
    // An absent member reads back as an empty optional, not as an empty string.
    EXPECT_FALSE(read.context_id.has_value());
    ASSERT_EQ(read.parts.size(), 1u);
    EXPECT_EQ(read.parts[0].text, "hello");
}

TEST(TaskWire, ReadsStatusArtifactsAndHistory) {
    const json value = json::parse(R"({
        "kind": "task", "id": "t", "contextId": "c",
        "status": {"state": "working", "message": {"messageId": "s", "role": "agent", "parts": []}},
        "artifacts": [{"artifactId": "a", "name": "out", "parts": [{"kind": "data", "data": {"k": 1}}]}],
        "history": [{"messageId": "h", "role": "user", "parts": [{"kind": "text", "text": "go"}]}],
        "somethingNew": 1})");
    // The unknown member somethingNew must be ignored rather than rejected. A data part keeps its
    // JSON value as given.
    const Task task = task_from_json(value, "result");
    EXPECT_EQ(task.status.state, TaskState::Working);
    ASSERT_TRUE(task.status.message.has_value());
    EXPECT_EQ(task.status.message->role, Role::Agent);
    ASSERT_EQ(task.artifacts.size(), 1u);
    EXPECT_EQ(task.artifacts[0].name, "out");
    EXPECT_EQ(task.artifacts[0].parts[0].data, json::parse(R"({"k":1})"));
    ASSERT_EQ(task.history.size(), 1u);
    EXPECT_EQ(task.history[0].parts[0].text, "go");
}

TEST(AgentCardWire, ReadsTheCardAndKeepsItWhole) {
    const json value = json::parse(R"({
        "name": "n", "url": "https://a.example/", "protocolVersion": "0.3.0",
        "capabilities": {"streaming": true}, "defaultInputModes": ["text/plain"],
        "skills": [{"id": "s1", "name": "One"}, {"id": "s2"}]})");
    const AgentCard card = agent_card_from_json(value, "agent card");
    EXPECT_EQ(card.name, "n");
    // The card names no transport, so the default "JSONRPC" stays.
    EXPECT_EQ(card.preferred_transport, "JSONRPC");
    EXPECT_TRUE(card.streaming);
    // pushNotifications is absent from capabilities and so reads as false.
    EXPECT_FALSE(card.push_notifications);
    // Only each skill's id is kept, in order. The skill with no name is still accepted.
    EXPECT_EQ(card.skills, (std::vector<std::string>{"s1", "s2"}));
    // raw keeps the whole parsed card, so members the record has no field for stay reachable.
    EXPECT_EQ(card.raw, value);
}

// One malformed-input case: the JSON text to parse and the exact error text expected.
struct Malformed {
    const char* text;
    const char* message;
    // gtest finds PrintTo by argument-dependent lookup, so a failing case is shown by its JSON
    // text rather than as raw bytes.
    friend void PrintTo(const Malformed& c, std::ostream* out) { *out << c.text; }
};

class MalformedTasks : public ::testing::TestWithParam<Malformed> {};

TEST_P(MalformedTasks, FailNamingTheMember) {
    try {
        task_from_json(json::parse(GetParam().text), "result");
        // Reaching FAIL means the reader accepted malformed input. FAIL returns from the test, so
        // the catch below does not run.
        FAIL() << "accepted";
    } catch (const std::runtime_error& error) {
        // The full message is compared, so the member path is part of the contract. This includes
        // indices such as history[0].parts or artifacts[0].parts[0].
        EXPECT_EQ(std::string(error.what()), GetParam().message);
    }
}

// The last case shows null read as absent for id, state, message, history, artifactId and parts,
// so only the wrongly typed name is reported. A null status itself, though, must be an object.
INSTANTIATE_TEST_SUITE_P(
    Table, MalformedTasks,
    ::testing::Values(
        Malformed{R"(7)", "A2A reply: result must be an object"},
        Malformed{R"({"status": {"state": 3}})", "A2A reply: result.status.state must be a string"},
        Malformed{R"({"id": 1, "status": {}})", "A2A reply: result.id must be a string"},
        Malformed{R"({"status": {}, "history": [{"role": "user", "parts": {}}]})",
                  "A2A reply: result.history[0].parts must be an array"},
        Malformed{R"({"status": {}, "artifacts": [{"parts": [1]}]})",
                  "A2A reply: result.artifacts[0].parts[0] must be an object"},
        Malformed{R"({"status": {}, "history": [{"role": "user", "referenceTaskIds": [1]}]})",
                  "A2A reply: result.history[0].referenceTaskIds[0] must be a string"},
        Malformed{R"({"id": "t", "status": null})", "A2A reply: result.status must be an object"},
        Malformed{R"({"status": {"message": 5}})", "A2A reply: result.status.message must be an object"},
        Malformed{R"({"id": null, "status": {"state": null, "message": null}, "history": null,
                      "artifacts": [{"artifactId": null, "parts": null, "name": 3}]})",
                  "A2A reply: result.artifacts[0].name must be a string"}));

class MalformedCards : public ::testing::TestWithParam<Malformed> {};

TEST_P(MalformedCards, FailNamingTheMember) {
    try {
        agent_card_from_json(json::parse(GetParam().text), "agent card");
        FAIL() << "accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), GetParam().message);
    }
}

// For cards, a null streaming flag is tolerated while a string pushNotifications is refused. A
// null name passes, but a null entry in skills does not.
INSTANTIATE_TEST_SUITE_P(
    Table, MalformedCards,
    ::testing::Values(
        Malformed{R"({"capabilities": []})", "A2A reply: agent card.capabilities must be an object"},
        Malformed{R"({"capabilities": {"streaming": null, "pushNotifications": "yes"}})",
                  "A2A reply: agent card.capabilities.pushNotifications must be true or false"},
        Malformed{R"({"defaultInputModes": "text"})", "A2A reply: agent card.defaultInputModes must be an array"},
        Malformed{R"({"name": null, "skills": [null]})", "A2A reply: agent card.skills[0] must be an object"}));

}  // namespace
}  // namespace tovaline::a2a
