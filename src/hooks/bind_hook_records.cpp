// HookPredicate, HookInputMapper and HookDefinitionData: plain records that
// Python fills field by field. Nested records read as live views; children
// read as a new list of views; everything else as a new Python value.
#include <pybind11/stl.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "module/record_properties.hpp"
#include "hooks/bindings.hpp"
#include "graph/write_lists.hpp"
#include "module/list_views.hpp"
#include "module/record_property.hpp"
#include "tovaline/hooks/hook_definition.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

namespace {

using hooks::HookDefinitionData;
using hooks::HookInputMapper;
using hooks::HookPredicate;

void* locate_child(void* parent, std::size_t index) {
    return locate_element<std::vector<HookPredicate>>(&static_cast<HookPredicate*>(parent)->children, index);
}

// Levels a predicate may nest, counted from the record that owns it: far more
// than a definition accepts, and few enough that copying, freeing and viewing
// a tree, all of which recurse, never run out of stack.
constexpr std::size_t kMaxPredicateNesting = 64;

std::size_t levels(const std::vector<HookPredicate>& children, std::size_t stop_at) {
    std::size_t deepest = 0;
    for (const HookPredicate& child : children) {
        if (deepest >= stop_at) break;
        deepest = std::max(deepest, 1 + levels(child.children, stop_at - 1));
    }
    return deepest;
}

}  // namespace

void bind_hook_records(py::module_& m) {
    py::class_<HookPredicate> predicate(m, "HookPredicate");
    predicate.def(py::init<>());
    def_enum_property(predicate, "kind", &HookPredicate::kind);
    def_enum_property(predicate, "field", &HookPredicate::field);
    def_text_member<&HookPredicate::pointer>(predicate, "pointer");
    def_json_property(predicate, "value", &HookPredicate::value);
    def_record_property(
        predicate, "children",
        [](LiveRef<HookPredicate> self) {
            py::typing::List<HookPredicate> views;
            for (std::size_t i = 0; i < self->children.size(); ++i) {
                views.append(make_view(self.object, &self->children[i], &locate_child, i));
            }
            return views;
        },
        [](LiveRef<HookPredicate> self, std::vector<HookPredicate> children) {
            const std::size_t above = view_nesting(self.object);
            if (above + levels(children, kMaxPredicateNesting + 1) > kMaxPredicateNesting)
                throw py::value_error("HookPredicate children may nest at most " + std::to_string(kMaxPredicateNesting) +
                                      " levels");
            self->children = std::move(children);
            // A view of a replaced child never reaches the child now at its place.
            retire_views_of(self.object);
        });

    py::class_<HookInputMapper> mapper(m, "HookInputMapper");
    mapper.def(py::init<>());
    def_enum_property(mapper, "kind", &HookInputMapper::kind);
    def_text_member<&HookInputMapper::json_pointer>(mapper, "json_pointer");
    def_json_property(mapper, "value_template", &HookInputMapper::value_template);
    def_text_member<&HookInputMapper::host_mapper_id>(mapper, "host_mapper_id");

    py::class_<HookDefinitionData> data(m, "HookDefinitionData");
    data.def(py::init<>());
    def_text_member<&HookDefinitionData::definition_id>(data, "definition_id");
    def_value_member<&HookDefinitionData::priority>(data, "priority");
    def_enum_property(data, "phase", &HookDefinitionData::phase);
    def_enum_property(data, "delivery", &HookDefinitionData::delivery);
    def_enum_property(data, "failure_mode", &HookDefinitionData::failure_mode);
    def_enum_property(data, "idempotency", &HookDefinitionData::idempotency);
    def_enum_property(data, "effect", &HookDefinitionData::effect);
    def_text_member<&HookDefinitionData::target_id>(data, "target_id");
    def_value_member<&HookDefinitionData::required_capabilities>(data, "required_capabilities");
    def_view_member<&HookDefinitionData::predicate, InnerViews::retire>(data, "predicate");
    def_view_member<&HookDefinitionData::input_mapper>(data, "input_mapper");
}

}  // namespace tovaline::pybind
