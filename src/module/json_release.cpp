#include "module/json_release.hpp"

namespace tovaline::pybind {

namespace {

// Levels emptied here, one C frame each; a run's output is three deep with its
// run information, a state's messages a few more.
constexpr int kLevelsEmptied = 8;

void empty_containers(json& value, int levels) noexcept {
    if (value.is_object()) {
        auto& members = value.get_ref<json::object_t&>();
        if (levels > 1) {
            for (auto& member : members) empty_containers(member.second, levels - 1);
        }
        members.clear();
    } else if (value.is_array()) {
        auto& elements = value.get_ref<json::array_t&>();
        if (levels > 1) {
            for (json& element : elements) empty_containers(element, levels - 1);
        }
        elements.clear();
    }
}

}  // namespace

void release_json(json& value) noexcept { empty_containers(value, kLevelsEmptied); }

}  // namespace tovaline::pybind
