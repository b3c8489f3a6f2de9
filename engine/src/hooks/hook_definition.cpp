// Validation and the canonical text of hook definitions.
#include "tovaline/hooks/hook_definition.hpp"

#include "event_paths.hpp"
#include "tovaline/core/canonical_record.hpp"
#include "tovaline/core/enum_names.hpp"
#include "tovaline/core/message_text.hpp"
#include "tovaline/core/record_reader.hpp"
#include "tovaline/core/utf8.hpp"

#include <stdexcept>

namespace tovaline::hooks {

namespace {

constexpr std::string_view kType = "hook_definition";
constexpr std::size_t kMaxIdBytes = 256;

// Every failure throws std::invalid_argument, prefixed with the quoted definition id. nodes_
// counts across the whole predicate tree, so one Validator checks one predicate.
class Validator {
public:
    explicit Validator(const HookDefinitionData& data) : where_("hook definition " + core::quote(data.definition_id)) {}

    [[noreturn]] void fail(const std::string& what) const { throw std::invalid_argument(where_ + ": " + what); }

    // The 256 limit is in bytes, not characters. An empty value passes when the field is optional.
    void text(const std::string& value, const char* field, bool required) const {
        if (required && value.empty()) fail(std::string(field) + " is empty");
        if (value.size() > kMaxIdBytes) fail(std::string(field) + " is longer than 256 bytes");
        if (!core::is_valid_utf8(value)) fail(std::string(field) + " is not valid UTF-8");
    }

    template <class E>
    void member(E value, const char* field) const {
        core::name_of(value, where_ + ": " + field);
    }

    void predicate(const HookPredicate& p, std::size_t depth) {
        // The root is checked at depth 1, so kMaxPredicateDepth counts levels including the root.
        if (depth > kMaxPredicateDepth) fail("predicate is nested deeper than " + std::to_string(kMaxPredicateDepth) + " levels");
        // Nodes are counted before their children, in pre-order, so the limit applies to the total
        // count across all levels.
        if (++nodes_ > kMaxPredicateNodes) fail("predicate has more than " + std::to_string(kMaxPredicateNodes) + " nodes");
        member(p.kind, "predicate kind");
        member(p.field, "predicate field");
        // True is neither a combiner nor a test, so a True predicate must have no children, no
        // value and no pointer.
        const bool combines = p.kind == HookPredicateKind::All || p.kind == HookPredicateKind::Any ||
                              p.kind == HookPredicateKind::Not;
        const bool tests = p.kind == HookPredicateKind::Equals || p.kind == HookPredicateKind::Exists;
        // Not is also a combiner, so this exact-one rule comes before the empty-children rule and
        // sets the message.
        if (p.kind == HookPredicateKind::Not && p.children.size() != 1) fail("a Not predicate needs exactly one child");
        if (combines && p.children.empty()) fail("an All or Any predicate needs at least one child");
        if (!combines && !p.children.empty()) fail("only All, Any and Not predicates have children");
        if (p.kind != HookPredicateKind::Equals && !p.value.is_null()) fail("only an Equals predicate has a value");
        // A pointer is needed only for Equals or Exists on DataPointer. "" is a valid pointer
        // here, meaning the whole data.
        if (tests && p.field == RuntimeEventField::DataPointer) {
            if (!valid_pointer(p.pointer)) fail("predicate pointer " + core::quote(p.pointer) + " is not a JSON pointer");
        } else if (!p.pointer.empty()) {
            fail("only an Equals or Exists predicate on DataPointer has a pointer");
        }
        for (const auto& child : p.children) predicate(child, depth + 1);
    }

    void input_mapper(const HookInputMapper& m) const {
        member(m.kind, "input mapper kind");
        switch (m.kind) {
            case HookInputMapperKind::JsonPointer:
                if (!valid_pointer(m.json_pointer)) fail("input mapper pointer " + core::quote(m.json_pointer) + " is not a JSON pointer");
                // Each mapper kind carries only its own field; the other two must be empty or
                // null.
                if (!m.value_template.is_null() || !m.host_mapper_id.empty()) fail("a JsonPointer mapper has only a json_pointer");
                break;
            case HookInputMapperKind::Template:
                if (!m.json_pointer.empty() || !m.host_mapper_id.empty()) fail("a Template mapper has only a value_template");
                if (auto problem = template_problem(m.value_template, kMaxTemplateDepth)) fail("value_template: " + *problem);
                break;
            case HookInputMapperKind::HostMapper:
                text(m.host_mapper_id, "host_mapper_id", true);
                if (!m.json_pointer.empty() || !m.value_template.is_null()) fail("a HostMapper mapper has only a host_mapper_id");
                break;
        }
    }

private:
    std::string where_;
    std::size_t nodes_ = 0;
};

// Recurses into the children first and uses the enumerator names, not their numbers, so the text
// follows EnumNames.
json predicate_body(const HookPredicate& p) {
    json children = json::array();
    for (const auto& child : p.children) children.push_back(predicate_body(child));
    return json{{"children", std::move(children)},
                {"field", core::name_of(p.field, "predicate field")},
                {"kind", core::name_of(p.kind, "predicate kind")},
                {"pointer", p.pointer},
                {"value", p.value}};
}

json body(const HookDefinitionData& d) {
    json capabilities = json::array();
    for (const auto& name : d.required_capabilities) capabilities.push_back(name);
    const HookInputMapper& m = d.input_mapper;
    return json{{"definition_id", d.definition_id},
                {"delivery", core::name_of(d.delivery, "delivery")},
                {"effect", core::name_of(d.effect, "effect")},
                {"failure_mode", core::name_of(d.failure_mode, "failure_mode")},
                {"idempotency", core::name_of(d.idempotency, "idempotency")},
                {"input_mapper",
                 {{"host_mapper_id", m.host_mapper_id},
                  {"json_pointer", m.json_pointer},
                  {"kind", core::name_of(m.kind, "input mapper kind")},
                  {"value_template", m.value_template}}},
                {"phase", core::name_of(d.phase, "phase")},
                {"predicate", predicate_body(d.predicate)},
                {"priority", d.priority},
                {"required_capabilities", std::move(capabilities)},
                {"target_id", d.target_id}};
}

// Depth is bounded by the canonical reader (and again by validation).
HookPredicate read_predicate(const json& object) {
    core::RecordReader reader(object, "hook predicate");
    HookPredicate p;
    for (const auto& child : reader.array("children")) p.children.push_back(read_predicate(child));
    p.field = core::read_member<RuntimeEventField>(reader, "field");
    p.kind = core::read_member<HookPredicateKind>(reader, "kind");
    p.pointer = reader.string("pointer");
    p.value = reader.value("value");
    reader.finish();
    return p;
}

// Members are read in the same order as the keys that body() writes.
HookDefinitionData read(const json& object) {
    core::RecordReader reader(object, "hook definition");
    HookDefinitionData d;
    d.definition_id = reader.string("definition_id");
    d.delivery = core::read_member<HookDelivery>(reader, "delivery");
    d.effect = core::read_member<ToolEffectClass>(reader, "effect");
    d.failure_mode = core::read_member<HookFailureMode>(reader, "failure_mode");
    d.idempotency = core::read_member<HookIdempotency>(reader, "idempotency");
    {
        core::RecordReader mapper(reader.object("input_mapper"), "hook input mapper");
        d.input_mapper.host_mapper_id = mapper.string("host_mapper_id");
        d.input_mapper.json_pointer = mapper.string("json_pointer");
        d.input_mapper.kind = core::read_member<HookInputMapperKind>(mapper, "kind");
        d.input_mapper.value_template = mapper.value("value_template");
        mapper.finish();
    }
    d.phase = core::read_member<HookPhase>(reader, "phase");
    d.predicate = read_predicate(reader.object("predicate"));
    // The value is read as 64-bit and range-checked because priority is 32-bit. Example:
    // 4294967296 is refused instead of wrapping to 0.
    const std::uint64_t priority = reader.u64("priority");
    if (priority > UINT32_MAX) reader.refuse("priority", "is above 4294967295");
    d.priority = static_cast<std::uint32_t>(priority);
    for (auto& name : reader.strings("required_capabilities")) d.required_capabilities.insert(std::move(name));
    d.target_id = reader.string("target_id");
    reader.finish();
    return d;
}

// The checks of validate() before the canonical text's own.
void check_fields(const HookDefinitionData& data) {
    Validator check(data);
    check.text(data.definition_id, "definition_id", true);
    check.text(data.target_id, "target_id", true);
    check.member(data.phase, "phase");
    check.member(data.delivery, "delivery");
    check.member(data.failure_mode, "failure_mode");
    check.member(data.idempotency, "idempotency");
    check.member(data.effect, "effect");
    for (const auto& name : data.required_capabilities) check.text(name, "a required capability", true);
    check.predicate(data.predicate, 1);
    check.input_mapper(data.input_mapper);
}

// The sealed record; refuses values the canonical text cannot hold (a number
// that is not finite, nesting deeper than its bound), naming the definition.
core::SealedText sealed(const HookDefinitionData& data) {
    try {
        return core::seal_record(kType, body(data));
    } catch (const std::invalid_argument& refused) {
        Validator(data).fail(refused.what());
    }
}

}  // namespace

// Seals and discards the text, so refusals that only the canonical text catches still surface
// here.
void validate(const HookDefinitionData& data) {
    check_fields(data);
    sealed(data);
}

HookDefinition HookDefinition::create(HookDefinitionData data) {
    validate(data);
    return HookDefinition(std::move(data));
}

HookDefinition HookDefinition::parse(std::string_view text) {
    // The parsed data passes the field checks and is then resealed, and check_resealed is given
    // the input text, the opened record and the new seal.
    const core::OpenedRecord opened = core::open_record(kType, text);
    HookDefinitionData data = read(opened.record);
    check_fields(data);
    core::check_resealed(kType, text, opened, sealed(data));
    return HookDefinition(std::move(data));
}

std::string HookDefinition::serialize_canonical() const {
    check_fields(data_);  // the data may have been edited since create
    return sealed(data_).text;
}

std::string_view phase_name(HookPhase phase) noexcept {
    const auto& phases = core::members_of<HookPhase>();
    const auto number = static_cast<std::size_t>(phase);
    return number < phases.size() ? phases[number].name : std::string_view("???");
}

std::string_view event_type(HookPhase phase) noexcept {
    // Indexed by HookPhase value like kNames in enum_names.hpp, so both lists must follow the same
    // order.
    static constexpr std::array<std::string_view, kHookPhaseCount> kTypes{
        "message.admitted",      "provider.before_request", "provider.after_response",
        "tool.before_execution", "tool.after_execution",    "checkpoint.published",
        "run.before_terminal_publication", "run.failed",    "run.cancelled"};
    const auto number = static_cast<std::size_t>(phase);
    return number < kHookPhaseCount ? kTypes[number] : std::string_view("???");
}

}  // namespace tovaline::hooks
