// Hook definitions: validation, the canonical text, predicates and input mappers.
#include <gtest/gtest.h>

#include <string>

#include "tovaline/hooks/hook_definition.hpp"
#include "tovaline/hooks/runtime_event.hpp"

namespace tovaline::hooks {
namespace {

// An empty pointer is the default. The refusal table shows that a pointer on any field other than
// DataPointer is rejected.
HookPredicate equals(RuntimeEventField field, json value, std::string pointer = "") {
    HookPredicate p;
    p.kind = HookPredicateKind::Equals;
    p.field = field;
    p.pointer = std::move(pointer);
    p.value = std::move(value);
    return p;
}

// Kind-specific child counts are left to validation: the table refuses Not and All without
// children, and True with any.
HookPredicate combine(HookPredicateKind kind, std::vector<HookPredicate> children) {
    HookPredicate p;
    p.kind = kind;
    p.children = std::move(children);
    return p;
}

// Fills every member and nests predicates two levels deep, so the round trip touches each one.
// Every invalid case starts from this data and breaks one rule.
HookDefinitionData full_data() {
    HookDefinitionData d;
    d.definition_id = "audit";
    d.priority = 7;
    d.phase = HookPhase::BeforeToolExecution;
    d.delivery = HookDelivery::DurableObservational;
    d.failure_mode = HookFailureMode::Continue;
    d.idempotency = HookIdempotency::NonIdempotent;
    d.effect = ToolEffectClass::ExternalRead;
    d.target_id = "auditor";
    d.required_capabilities = {"net", "audit"};
    d.predicate = combine(HookPredicateKind::All, {equals(RuntimeEventField::DataPointer, "probe", "/tool"),
                                                   combine(HookPredicateKind::Not, {equals(RuntimeEventField::RunId, "r0")})});
    d.input_mapper.kind = HookInputMapperKind::Template;
    d.input_mapper.value_template = json{{"tool", "${data/tool}"}, {"run", "${run_id}"}, {"fixed", {1, 2}}};
    return d;
}

TEST(HookDefinition, CanonicalTextRoundTripsAndIsStrict) {
    const HookDefinition definition = HookDefinition::create(full_data());
    const std::string text = definition.serialize_canonical();
    const HookDefinition back = HookDefinition::parse(text);
    EXPECT_EQ(back.serialize_canonical(), text);
    EXPECT_EQ(back.id(), "audit");
    // required_capabilities is a std::set, so the {"net", "audit"} given above compares as sorted
    // {"audit", "net"}.
    EXPECT_EQ(back.data().required_capabilities, (std::set<std::string>{"audit", "net"}));
    EXPECT_EQ(back.data().predicate.children.size(), 2U);
    EXPECT_EQ(canonical_text(back.data().input_mapper.value_template), canonical_text(full_data().input_mapper.value_template));

    std::string changed = text;
    // 12 is the length of "\"priority\":7", so only that member is swapped. This relies on the
    // canonical text being compact, with no space after the colon.
    changed.replace(changed.find("\"priority\":7"), 12, "\"priority\":8");
    EXPECT_THROW(HookDefinition::parse(changed), std::invalid_argument);  // the id no longer matches
    // Trailing whitespace is refused, and 100000 nested '[' must end in std::invalid_argument
    // rather than exhausting the stack.
    EXPECT_THROW(HookDefinition::parse(text + " "), std::invalid_argument);
    EXPECT_THROW(HookDefinition::parse(std::string(100000, '[')), std::invalid_argument);
}

// change is a plain function pointer, so each table entry must be a lambda that captures nothing.
struct InvalidCase {
    const char* name;
    void (*change)(HookDefinitionData&);
};

const InvalidCase kInvalid[] = {
    {"empty id", [](HookDefinitionData& d) { d.definition_id.clear(); }},
    {"empty target", [](HookDefinitionData& d) { d.target_id.clear(); }},
    {"id not UTF-8", [](HookDefinitionData& d) { d.definition_id = "\xff"; }},
    {"phase out of range", [](HookDefinitionData& d) { d.phase = static_cast<HookPhase>(9); }},
    {"effect out of range", [](HookDefinitionData& d) { d.effect = static_cast<ToolEffectClass>(200); }},
    {"empty capability", [](HookDefinitionData& d) { d.required_capabilities.insert(""); }},
    {"Not without child", [](HookDefinitionData& d) { d.predicate = combine(HookPredicateKind::Not, {}); }},
    {"All without child", [](HookDefinitionData& d) { d.predicate = combine(HookPredicateKind::All, {}); }},
    {"True with child", [](HookDefinitionData& d) { d.predicate.kind = HookPredicateKind::True; }},
    {"bad pointer", [](HookDefinitionData& d) { d.predicate = equals(RuntimeEventField::DataPointer, 1, "no-slash"); }},
    {"pointer on Type", [](HookDefinitionData& d) { d.predicate = equals(RuntimeEventField::Type, "x", "/a"); }},
    {"value on Exists",
     [](HookDefinitionData& d) {
         // equals leaves the value "x" set. Switching the kind to Exists keeps it, which gives
         // Exists a value it must not have.
         d.predicate = equals(RuntimeEventField::Type, "x");
         d.predicate.kind = HookPredicateKind::Exists;
     }},
    {"predicate too deep",
     [](HookDefinitionData& d) {
         HookPredicate p;
         // Wrapping the default predicate kMaxPredicateDepth times gives a tree of
         // kMaxPredicateDepth + 1 levels.
         for (std::size_t i = 0; i < kMaxPredicateDepth; ++i) p = combine(HookPredicateKind::Not, {p});
         d.predicate = p;
     }},
    {"unknown placeholder", [](HookDefinitionData& d) { d.input_mapper.value_template = json{{"x", "${nope}"}}; }},
    {"template with pointer", [](HookDefinitionData& d) { d.input_mapper.json_pointer = "/a"; }},
    {"host mapper without id",
     [](HookDefinitionData& d) {
         // Resetting the mapper clears the template and pointer, so the only fault left is the
         // empty host_mapper_id.
         d.input_mapper = HookInputMapper{};
         d.input_mapper.kind = HookInputMapperKind::HostMapper;
     }},
};

class InvalidDefinition : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(InvalidDefinition, IsRefusedByCreateAndBySerialisingAfterAnEdit) {
    HookDefinitionData data = full_data();
    GetParam().change(data);
    EXPECT_THROW(HookDefinition::create(data), std::invalid_argument);
    // The same data reached through an edit after create (as Python's view can).
    HookDefinition definition = HookDefinition::create(full_data());
    // The const_cast writes invalid data past create. serialize_canonical must therefore validate
    // again rather than rely on create having done it.
    const_cast<HookDefinitionData&>(definition.data()) = data;
    EXPECT_THROW(definition.serialize_canonical(), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(Table, InvalidDefinition, ::testing::ValuesIn(kInvalid),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             // gtest parameter names allow only letters, digits and '_', so "id
                             // not UTF-8" becomes "id_not_UTF_8".
                             for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

// The data holds a nested object, a list and a false flag, so the pointer and Exists cases each
// find the shape they need.
const RuntimeEvent kEvent{"tool.before_execution", "team-a", "run-1",
                          json{{"tool", "probe"}, {"arguments", {{"q", 1}, {"list", {1, 2}}}}, {"flag", false}}};

TEST(Predicates, TestTheEventPartTheyName) {
    struct Case {
        HookPredicate predicate;
        bool expected;
    };
    // The flag's value is false, yet Exists must still match, so Exists tests presence and not
    // truth.
    HookPredicate exists_flag = equals(RuntimeEventField::DataPointer, nullptr, "/flag");
    exists_flag.kind = HookPredicateKind::Exists;
    HookPredicate exists_missing = exists_flag;
    exists_missing.pointer = "/missing";
    // A default HookPredicate matches every event. The "/9" row points past the end of the list
    // and the "/x" row uses a non-numeric index; both must give false rather than throw.
    const Case cases[] = {
        {HookPredicate{}, true},
        {equals(RuntimeEventField::Type, "tool.before_execution"), true},
        {equals(RuntimeEventField::OwnerScope, "team-b"), false},
        {equals(RuntimeEventField::RunId, "run-1"), true},
        {equals(RuntimeEventField::DataPointer, 1, "/arguments/q"), true},
        {equals(RuntimeEventField::DataPointer, json{{"list", {1, 2}}, {"q", 1}}, "/arguments"), true},  // member order is no matter
        {equals(RuntimeEventField::DataPointer, 2, "/arguments/list/9"), false},
        {equals(RuntimeEventField::DataPointer, 2, "/arguments/list/x"), false},
        {exists_flag, true},
        {exists_missing, false},
        {combine(HookPredicateKind::Any, {equals(RuntimeEventField::RunId, "x"), exists_flag}), true},
        {combine(HookPredicateKind::All, {equals(RuntimeEventField::RunId, "x"), exists_flag}), false},
        {combine(HookPredicateKind::Not, {exists_missing}), true},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(matches(cases[i].predicate, kEvent), cases[i].expected) << "case " << i;
    }
}

TEST(InputMappers, BuildTheHookInputFromTheEvent) {
    // A mapper left at its default kind reads a JSON pointer from the event data. A missing target
    // gives null, and an empty pointer gives the whole data.
    HookInputMapper pointer;
    pointer.json_pointer = "/arguments/q";
    EXPECT_EQ(map_input(pointer, kEvent), 1);
    pointer.json_pointer = "/missing";
    EXPECT_TRUE(map_input(pointer, kEvent).is_null());
    pointer.json_pointer = "";
    EXPECT_EQ(map_input(pointer, kEvent), kEvent.data);

    HookInputMapper rendered;
    rendered.kind = HookInputMapperKind::Template;
    // Each "${...}" string is replaced: "${data/tool}" reads below the data, a missing path such
    // as "${data/none}" becomes null, and non-string values like 3 are copied unchanged.
    rendered.value_template = json{{"who", "${owner_scope}"}, {"what", {"${type}", "${data/tool}", "${data/none}"}}, {"n", 3}};
    EXPECT_EQ(map_input(rendered, kEvent),
              (json{{"who", "team-a"}, {"what", {"tool.before_execution", "probe", nullptr}}, {"n", 3}}));

    HookInputMapper host;
    host.kind = HookInputMapperKind::HostMapper;
    host.host_mapper_id = "m";
    // A host mapper is not applied here: the result only names the mapper id next to the full
    // data, for the host to map.
    EXPECT_EQ(map_input(host, kEvent), (json{{"host_mapper_id", "m"}, {"data", kEvent.data}}));
}

}  // namespace
}  // namespace tovaline::hooks
