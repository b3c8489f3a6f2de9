#include "tovaline/json.hpp"

#include <cstddef>
#include <limits>

#include "canonical_writer.hpp"

namespace tovaline {

namespace {
const json& null_value() noexcept {
    static const json null;
    return null;
}
}  // namespace

const json& member(const json& object, std::string_view name) noexcept {
    if (!object.is_object()) return null_value();
    const auto& members = object.get_ref<const json::object_t&>();
    for (const auto& entry : members) {
        if (entry.first == name) return entry.second;
    }
    return null_value();
}

std::string canonical_text(const json& value) {
    std::string out;
    core::detail::write_canonical(value, out, core::detail::CanonicalStyle::lenient,
                                  std::numeric_limits<std::size_t>::max());
    return out;
}

}  // namespace tovaline
