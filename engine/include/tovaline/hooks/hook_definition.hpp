#pragma once
// What one mandatory lifecycle hook is: the point of a run at which it fires,
// how it is delivered and what a failure does, which events it applies to (a
// predicate), how its input is built from the event (an input mapper), and the
// target that runs it. HookDefinitionData is the plain record a host fills;
// HookDefinition is that record after validation, with its canonical text.
// See docs/hooks.md.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tovaline/core/json.hpp"
#include "tovaline/core/enum_table.hpp"

namespace tovaline::hooks {

enum class HookPhase : std::uint8_t {
    MessageAdmitted = 0,
    BeforeProviderRequest = 1,
    AfterProviderResponse = 2,
    BeforeToolExecution = 3,
    AfterToolExecution = 4,
    CheckpointPublished = 5,
    BeforeTerminalPublication = 6,
    RunFailed = 7,
    RunCancelled = 8,
};
inline constexpr std::size_t kHookPhaseCount = 9;

enum class HookDelivery : std::uint8_t { BlockingMandatory = 0, DurableObservational = 1 };
enum class HookFailureMode : std::uint8_t { FailClosed = 0, Continue = 1 };
enum class HookIdempotency : std::uint8_t { Idempotent = 0, NonIdempotent = 1 };
enum class HookPredicateKind : std::uint8_t { True = 0, All = 1, Any = 2, Not = 3, Equals = 4, Exists = 5 };
enum class RuntimeEventField : std::uint8_t { Type = 0, OwnerScope = 1, RunId = 2, DataPointer = 3 };
enum class HookInputMapperKind : std::uint8_t { JsonPointer = 0, Template = 1, HostMapper = 2 };
// The reach of a target's effects; the numbers grow with it.
enum class ToolEffectClass : std::uint8_t {
    Unknown = 0,
    ReadOnly = 1,
    ExternalRead = 2,
    WorkspaceWrite = 3,
    ExternalWrite = 4,
};

// A test over one runtime event, built as a tree.
struct HookPredicate {
    HookPredicateKind kind = HookPredicateKind::True;
    RuntimeEventField field = RuntimeEventField::Type;
    std::string pointer;  // with DataPointer: a JSON pointer into the event's data
    json value;           // what Equals compares with
    std::vector<HookPredicate> children;
};

struct HookInputMapper {
    HookInputMapperKind kind = HookInputMapperKind::JsonPointer;
    std::string json_pointer;
    json value_template;
    std::string host_mapper_id;
};

struct HookDefinitionData {
    std::string definition_id;
    std::uint32_t priority = 0;
    HookPhase phase = HookPhase::MessageAdmitted;
    HookDelivery delivery = HookDelivery::BlockingMandatory;
    HookFailureMode failure_mode = HookFailureMode::FailClosed;
    HookIdempotency idempotency = HookIdempotency::Idempotent;
    ToolEffectClass effect = ToolEffectClass::ReadOnly;
    std::string target_id;
    std::set<std::string> required_capabilities;
    HookPredicate predicate;
    HookInputMapper input_mapper;
};

// Bounds of a definition, so that matching and mapping never recurse without end.
inline constexpr std::size_t kMaxPredicateDepth = 16;
inline constexpr std::size_t kMaxPredicateNodes = 1024;
inline constexpr std::size_t kMaxTemplateDepth = 32;

// Refuses (std::invalid_argument, naming the definition and the field) data
// that no runtime could use or that its canonical text cannot hold (a number
// that is not finite, nesting too deep); see docs/hooks.md for the rules.
void validate(const HookDefinitionData& data);

class HookDefinition {
public:
    // Validates `data` and seals it.
    static HookDefinition create(HookDefinitionData data);
    // Reads canonical text (bounded in size and depth); std::invalid_argument
    // unless it is exactly what serialize_canonical writes for valid data.
    static HookDefinition parse(std::string_view text);

    const std::string& id() const noexcept { return data_.definition_id; }
    const HookDefinitionData& data() const noexcept { return data_; }
    std::string serialize_canonical() const;

private:
    explicit HookDefinition(HookDefinitionData data) : data_(std::move(data)) {}
    HookDefinitionData data_;
};

// The name of a phase as event types and messages spell it ("tool.before_execution").
std::string_view event_type(HookPhase phase) noexcept;
std::string_view phase_name(HookPhase phase) noexcept;

}  // namespace tovaline::hooks

// The members' names, for canonical texts and the binding (core/enum_table.hpp).
namespace tovaline::core {

template <>
struct EnumTable<hooks::HookPhase> {
    using enum hooks::HookPhase;
    static constexpr std::string_view kEnum = "HookPhase";
    static constexpr std::array<EnumMember<hooks::HookPhase>, 9> kMembers{{
        {"MessageAdmitted", MessageAdmitted},
        {"BeforeProviderRequest", BeforeProviderRequest},
        {"AfterProviderResponse", AfterProviderResponse},
        {"BeforeToolExecution", BeforeToolExecution},
        {"AfterToolExecution", AfterToolExecution},
        {"CheckpointPublished", CheckpointPublished},
        {"BeforeTerminalPublication", BeforeTerminalPublication},
        {"RunFailed", RunFailed},
        {"RunCancelled", RunCancelled},
    }};
};

template <>
struct EnumTable<hooks::HookDelivery> {
    using enum hooks::HookDelivery;
    static constexpr std::string_view kEnum = "HookDelivery";
    static constexpr std::array<EnumMember<hooks::HookDelivery>, 2> kMembers{{
        {"BlockingMandatory", BlockingMandatory},
        {"DurableObservational", DurableObservational},
    }};
};

template <>
struct EnumTable<hooks::HookFailureMode> {
    using enum hooks::HookFailureMode;
    static constexpr std::string_view kEnum = "HookFailureMode";
    static constexpr std::array<EnumMember<hooks::HookFailureMode>, 2> kMembers{{
        {"FailClosed", FailClosed},
        {"Continue", Continue},
    }};
};

template <>
struct EnumTable<hooks::HookIdempotency> {
    using enum hooks::HookIdempotency;
    static constexpr std::string_view kEnum = "HookIdempotency";
    static constexpr std::array<EnumMember<hooks::HookIdempotency>, 2> kMembers{{
        {"Idempotent", Idempotent},
        {"NonIdempotent", NonIdempotent},
    }};
};

template <>
struct EnumTable<hooks::HookPredicateKind> {
    using enum hooks::HookPredicateKind;
    static constexpr std::string_view kEnum = "HookPredicateKind";
    static constexpr std::array<EnumMember<hooks::HookPredicateKind>, 6> kMembers{{
        {"True", True},
        {"All", All},
        {"Any", Any},
        {"Not", Not},
        {"Equals", Equals},
        {"Exists", Exists},
    }};
};

template <>
struct EnumTable<hooks::RuntimeEventField> {
    using enum hooks::RuntimeEventField;
    static constexpr std::string_view kEnum = "RuntimeEventField";
    static constexpr std::array<EnumMember<hooks::RuntimeEventField>, 4> kMembers{{
        {"Type", Type},
        {"OwnerScope", OwnerScope},
        {"RunId", RunId},
        {"DataPointer", DataPointer},
    }};
};

template <>
struct EnumTable<hooks::HookInputMapperKind> {
    using enum hooks::HookInputMapperKind;
    static constexpr std::string_view kEnum = "HookInputMapperKind";
    static constexpr std::array<EnumMember<hooks::HookInputMapperKind>, 3> kMembers{{
        {"JsonPointer", JsonPointer},
        {"Template", Template},
        {"HostMapper", HostMapper},
    }};
};

template <>
struct EnumTable<hooks::ToolEffectClass> {
    using enum hooks::ToolEffectClass;
    static constexpr std::string_view kEnum = "ToolEffectClass";
    static constexpr std::array<EnumMember<hooks::ToolEffectClass>, 5> kMembers{{
        {"Unknown", Unknown},
        {"ReadOnly", ReadOnly},
        {"ExternalRead", ExternalRead},
        {"WorkspaceWrite", WorkspaceWrite},
        {"ExternalWrite", ExternalWrite},
    }};
};

// Arrays indexed by phase are sized by the count; the table says how many there are.
static_assert(members_of<hooks::HookPhase>().size() == hooks::kHookPhaseCount);

}  // namespace tovaline::core
